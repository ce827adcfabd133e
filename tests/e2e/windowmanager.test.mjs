// The subtitle window of a translating program under a window manager (openbox) and a compositing
// manager (xcompmgr), used with real pointer input through the X server, as a user does: drags and
// double clicks on its header, then clicks on its controls.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { finders, newLoggedProfile, programOutput, screenshots, stopAll, waitFor } from './harness.mjs'
import { emitLines, START, startTranslating, TRANSLATING } from './translating.mjs'
import { screen, startDesktop, subtitleXid, wmState } from './desktop.mjs'

describe('subtitle window under a window manager', () => {
  let desktop, running, app

  before(async () => {
    mkdirSync(screenshots, { recursive: true })
    desktop = await startDesktop()
    running = await startTranslating(newLoggedProfile())
    app = running.app
    await waitFor(() => subtitleXid(), { timeout: 15000, what: 'the subtitle window to be mapped' })
    await emitLines(app, 0, 8, 0)
  })

  after(async () => {
    screen({ warp: [2, 2] })
    await stopAll(running?.app, running?.service, running?.bus, running?.pulse)
    await desktop?.stop()
  })

  const value = (cmd) => app.value('main', cmd, { label: 'subtitle' })
  const maximised = () => /_NET_WM_STATE_MAXIMIZED_VERT/.test(wmState(subtitleXid()) ?? '')
  const fontSize = () => app.run('subtitle', `return document.querySelector('.subtitle-list').style.fontSize`).then((r) => r.value)
  const selected = () => app.run('subtitle', 'return String(window.getSelection())').then((r) => r.value)

  // The point on screen at a place of the page: the centre of an element, or the empty middle of the header.
  async function pointAt(css) {
    const pos = await value('window.outer_position')
    const s = await value('window.scale_factor')
    const [x, y] = (await app.run('subtitle', `
      const r = (css) => document.querySelector(css).getBoundingClientRect()
      if (args[0]) { const e = r(args[0]); return [e.left + e.width / 2, e.top + e.height / 2] }
      const h = r('.subtitle-header')
      return [(r('.brand').right + r('.controls').left) / 2, h.top + h.height / 2]`, [css])).value
    return [pos.x + x * s, pos.y + y * s]
  }

  // The header shows only under the pointer: the pointer enters the window first.
  async function hover() {
    const [x, y] = await pointAt('.subtitle-list')
    screen({ clicks: [x - 6, y, 0] })
    screen({ clicks: [x, y, 0] })
    await waitFor(() => app.run('subtitle', `return !!document.querySelector('.subtitle-header.visible')`).then((r) => r.value),
      { timeout: 15000, what: 'the header under the pointer' })
  }

  async function doubleClickHeader() {
    await hover()
    const [x, y] = await pointAt(null)
    screen({ clicks: [x, y, 2] })
  }

  async function click(css) {
    await hover()
    const [x, y] = await pointAt(css)
    screen({ clicks: [x, y, 1] })
  }

  // Nothing of a press is left behind: the X server holds no button, the page has nothing selected, and
  // a click on A+ makes the text larger.
  async function nextClickLands(when) {
    await waitFor(() => screen({ buttons: true }) === 0, { timeout: 5000, what: 'no button held' }).catch(() => undefined)
    assert.equal(screen({ buttons: true }), 0, `the X server still holds the primary button ${when}`)
    assert.equal(await selected(), '', `text selected ${when}`)
    const before = await fontSize()
    await click('.control.font-larger')
    await waitFor(async () => (await fontSize()) !== before, { timeout: 15000, what: `the click ${when} to land` })
  }

  async function restoreAndShow() {
    if (maximised()) {
      await doubleClickHeader()
      await waitFor(() => !maximised(), { timeout: 15000, what: 'the window to restore' })
    }
    if (!(await value('window.is_visible'))) await startAgain()
  }

  async function startAgain() {
    const { element } = finders(app)
    screen({ warp: [2, 2] })
    await (await element('main', '.start', START, 'Start')).click()
    await element('main', '.start.running', TRANSLATING, 'the running label')
    await waitFor(() => value('window.is_visible'), { timeout: 15000, what: 'the window shown again' })
  }

  // Shown again at its own size in the middle of the work area, not maximised.
  async function shownCentred() {
    const area = (await value('window.primary_monitor')).work_area
    const centred = { x: area.position.x + Math.round((area.size.width - 800) / 2), y: area.position.y + Math.round((area.size.height - 300) / 2) }
    const place = async () => {
      const { width, height } = await value('window.outer_size')
      const { x, y } = await value('window.outer_position')
      return JSON.stringify({ maximised: maximised(), width, height, x, y })
    }
    const expected = JSON.stringify({ maximised: false, width: 800, height: 300, ...centred })
    await waitFor(async () => (await place()) === expected, { timeout: 15000, what: `the window at ${expected}` })
      .catch(async (e) => assert.fail(`${e.message}: ${await place()}`))
  }

  test('a double click on the header maximises it, the next restores it, and every click after lands', async () => {
    await restoreAndShow()
    const before = await value('window.outer_size')
    assert.deepEqual(before, { width: 800, height: 300 })
    await doubleClickHeader()
    await waitFor(() => maximised(), { timeout: 15000, what: 'the window to maximise' })
    await waitFor(async () => (await value('window.outer_size')).width > 800, { timeout: 15000, what: 'the maximised size' })
    await nextClickLands('after the maximise')
    await app.screenshot('subtitle', join(screenshots, 'windowmanager-maximised.png'))

    await doubleClickHeader()
    await waitFor(() => !maximised(), { timeout: 15000, what: 'the window to restore' })
    await waitFor(async () => JSON.stringify(await value('window.outer_size')) === JSON.stringify(before),
      { timeout: 15000, what: `the size before the maximise, ${JSON.stringify(before)}` })
    await nextClickLands('after the restore')
    await app.screenshot('subtitle', join(screenshots, 'windowmanager-restored.png'))
  })

  test('maximised, × and Confirm close it; the next Start shows it at 800 × 300, centred', async () => {
    const { element } = finders(app)
    await restoreAndShow()
    await doubleClickHeader()
    await waitFor(() => maximised(), { timeout: 15000, what: 'the window to maximise' })
    await nextClickLands('after the maximise')
    await click('.control.close')
    await element('subtitle', '.confirm-backdrop .confirm')
    await waitFor(() => screen({ buttons: true }) === 0, { timeout: 5000, what: 'no button held' }).catch(() => undefined)
    await click('.confirm-backdrop .confirm')
    await waitFor(async () => !(await value('window.is_visible')), { timeout: 15000, what: 'the window to hide' })
    await startAgain()
    await shownCentred()
    await emitLines(app, 100, 4, 0)
    await app.screenshot('subtitle', join(screenshots, 'windowmanager-shown-after-close.png'))
  })

  test('closed maximised while the window manager answers late, it shows at 800 × 300, centred, at the next Start', async () => {
    const { element } = finders(app)
    const press = (css) => app.run('subtitle', `document.querySelector('${css}').click()`)
    await restoreAndShow()
    await doubleClickHeader()
    await waitFor(() => maximised(), { timeout: 15000, what: 'the window to maximise' })
    screen({ warp: [2, 2] })
    // The window manager stopped: the hide waits for the maximise to be undone, then hides all the same.
    process.kill(desktop.wm.pid, 'SIGSTOP')
    try {
      await press('.control.close')
      await element('subtitle', '.confirm-backdrop .confirm')
      await press('.confirm-backdrop .confirm')
      await waitFor(async () => !(await value('window.is_visible')), { timeout: 15000, what: 'the window to hide' })
    } finally {
      process.kill(desktop.wm.pid, 'SIGCONT')
    }
    await startAgain()
    await shownCentred()
  })

  test('a drag on the header moves the window and selects nothing, three times over', async () => {
    await restoreAndShow()
    for (const [dx, dy] of [[-200, -150], [250, 120], [-50, 30]]) {
      const from = await value('window.outer_position')
      await hover()
      const [x, y] = await pointAt(null)
      // Down and across the lines: a press that began a selection would take their text.
      screen({ drag: [x, y, dx, dy] })
      await waitFor(async () => {
        const now = await value('window.outer_position')
        return Math.abs(now.x - (from.x + dx)) <= 20 && Math.abs(now.y - (from.y + dy)) <= 20
      }, { timeout: 15000, what: `the window to follow the drag by ${dx}, ${dy}` })
      await nextClickLands(`after the drag by ${dx}, ${dy}`)
    }
    assert.doesNotMatch(programOutput(app.profile).err, /gtk_drag|GDK_IS_DRAG_CONTEXT/)
  })
})
