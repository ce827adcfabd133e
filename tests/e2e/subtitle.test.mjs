// The floating subtitle window on a desktop with a window manager and a compositor, driven by events
// that the main window's page emits, as the main page does.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { Key, Origin } from 'selenium-webdriver'
import { startApp, newLoggedProfile, programOutput, waitFor, sleep, root, privateSessionBus, settledScreenshot, finders, systemLocale } from './harness.mjs'
import { emitLines } from './translating.mjs'
import { DESKTOP, near, screen, startDesktop, subtitleXid, wmState } from './desktop.mjs'

const shots = join(root, 'build/e2e-screenshots')

describe('floating subtitle window', () => {
  let bus, desktop, app, profile

  before(async () => {
    desktop = await startDesktop()
    bus = await privateSessionBus()
    profile = newLoggedProfile()
    // A Wayland session whose compositor is not there: the program must choose X11 itself.
    // An English system, so that the page's own language is known.
    app = await startApp(profile, { ...systemLocale('en_US'), DBUS_SESSION_BUS_ADDRESS: bus.address, WAYLAND_DISPLAY: 'wayland-quorix-e2e-none' })
    // What the main page would hear from the subtitle window.
    await app.run('main', `
      window.__heard = []
      for (const event of ['subtitle_prepared_show', 'subtitle_closed', 'request_language', 'subtitle_play_toggle']) {
        await window.__QUORIX_IPC__.invoke('event.listen', { event })
      }
      window.__QUORIX_IPC__.subscribe((event, payload) => window.__heard.push({ event, payload }))`)
    mkdirSync(shots, { recursive: true })
  })

  after(async () => {
    await app?.stop()
    await bus?.stop()
    await desktop?.stop()
  })

  const line = (id, over) => ({ id, message: '', source: 'zh', target: 'en', isFinish: true, time: 0, translatedText: '',
    createdAt: 0, updatedAt: 0, ...over })
  const heard = async (event) => (await app.run('main', 'return window.__heard')).value.filter((e) => e.event === event)
  const emitFromMain = (event, payload) => app.value('main', 'event.emit', { event, payload })

  // The manager's show: handshake with the page, centre on the primary monitor, show.
  async function showThroughManager(requestId) {
    await emitFromMain('subtitle_prepare_show', { requestId })
    await waitFor(async () => (await heard('subtitle_prepared_show')).some((e) => e.payload?.requestId === requestId),
      { timeout: 15000, what: 'the subtitle page to answer the show' })
    const monitor = await app.value('main', 'window.primary_monitor', { label: 'subtitle' })
    const size = await app.value('main', 'window.outer_size', { label: 'subtitle' })
    const s = monitor.scale_factor
    const area = monitor.work_area
    const px = Math.round(area.position.x / s + Math.max(0, area.size.width / s - size.width / s) / 2)
    const py = Math.round(area.position.y / s + Math.max(0, area.size.height / s - size.height / s) / 2)
    await app.value('main', 'window.set_position', { label: 'subtitle', type: 'Logical', x: px, y: py })
    await app.value('main', 'window.show', { label: 'subtitle' })
    await waitFor(() => subtitleXid(), { timeout: 15000, what: 'the subtitle window to be mapped' })
  }

  const subtitleElement = (css) => finders(app).element('subtitle', css)

  // Hovers the window so that its header takes clicks, then clicks a header or dialog control.
  async function clickControl(css) {
    await app.in('subtitle')
    const page = await subtitleElement('.subtitle-list')
    await app.driver.actions().move({ origin: page }).perform()
    await waitFor(() => app.run('subtitle', `return !!document.querySelector('.subtitle-header.visible')`).then((r) => r.value),
      { what: 'the header under the pointer' })
    await (await subtitleElement(css)).click()
  }

  test('on a Wayland session the program runs on X11 and says so once', async () => {
    const lines = programOutput(profile).err.split('\n').filter((l) => l.includes('Wayland session'))
    assert.equal(lines.length, 1, programOutput(profile).err)
    assert.match(lines[0], /X11 backend/)
    // The web process inherits the choice.
    const pid = Number(readFileSync(profile.pidFile, 'utf8').trim())
    const children = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
      try { return readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(pid) } catch { return false }
    })
    const environs = children.map((p) => { try { return readFileSync(`/proc/${p}/environ`, 'utf8') } catch { return '' } })
    assert.ok(environs.some((e) => e.split('\0').includes('GDK_BACKEND=x11')), 'a child of the program runs with GDK_BACKEND=x11')
  })

  test('shown through the handshake, it draws the lines of both channels as bubbles on their sides', async () => {
    assert.equal(await app.value('main', 'window.is_visible', { label: 'subtitle' }), false)
    await showThroughManager('e2e-1')
    assert.equal(await app.value('main', 'window.is_visible', { label: 'subtitle' }), true)
    assert.ok((await heard('request_language')).length >= 1, 'asked for the language at the show')
    await emitFromMain('language_change', { sourceLang: 'zh', targetLang: 'ar', sourceLangLabel: 'zh', targetLangLabel: '阿拉伯语' })
    await emitFromMain('subtitle_message', { sourceType: 'mic', message: line('m1', { message: '大家好，我们开始开会吧', translatedText: 'Hello everyone, let us start the meeting', isFinish: false }) })
    await emitFromMain('subtitle_message', { sourceType: 'system', message: line('s1', { source: 'en', target: 'zh', message: 'Sounds good, I will share my screen', translatedText: '好的，我来共享屏幕' }) })
    await emitFromMain('subtitle_message', { sourceType: 'mic', message: line('m2', { target: 'ar', message: '今天讨论预算', translatedText: 'سنناقش الميزانية اليوم' }) })
    await emitFromMain('subtitle_message', { sourceType: 'mic', message: line('m1', { message: '大家好，我们开始开会吧。', translatedText: 'Hello everyone, let us start the meeting.' }) })
    await waitFor(() => app.run('subtitle', `return document.querySelectorAll('.subtitle-row').length === 3
      && document.querySelector('.subtitle-row').textContent.includes('meeting.')`).then((r) => r.value),
      { timeout: 15000, what: 'three bubbles' })
    const layout = (await app.run('subtitle', `
      const list = document.querySelector('.subtitle-list').getBoundingClientRect()
      return [...document.querySelectorAll('.subtitle-row')].map((row) => {
        const b = row.querySelector('.subtitle-bubble').getBoundingClientRect()
        const tr = row.querySelector('.subtitle-translation')
        return { id: row.dataset.id, left: b.left - list.left, right: list.right - b.right, width: b.width / list.width,
          dir: tr.dir, align: getComputedStyle(tr).textAlign, bg: getComputedStyle(row.querySelector('.subtitle-bubble')).backgroundColor }
      })`)).value
    assert.deepEqual(layout.map((l) => l.id), ['mic:m1', 'system:s1', 'mic:m2'])
    const [mic, system, rtl] = layout
    assert.ok(mic.right < mic.left, `mic at the right: ${JSON.stringify(mic)}`)
    assert.ok(system.left < system.right, `system at the left: ${JSON.stringify(system)}`)
    assert.ok(layout.every((l) => l.width <= 0.851), JSON.stringify(layout))
    assert.equal(mic.bg, 'rgba(0, 106, 86, 0.6)')
    assert.equal(system.bg, 'rgba(0, 0, 0, 0.6)')
    assert.equal(rtl.dir, 'rtl')
    assert.equal(rtl.align, 'right')
    assert.equal(mic.dir, 'ltr')
    // A label equal to its key falls back to the name in the page's locale: the system's, for a user who never chose one.
    assert.equal(await app.run('subtitle', `return document.querySelector('.pair').textContent`).then((r) => r.value),
      'Chinese (Simplified) - 阿拉伯语')
  })

  test('outside its rounded content the desktop shows through; the content darkens it', async () => {
    // Side by side, so that the desktop is what lies around and behind the subtitle window.
    await app.value('main', 'window.set_position', { label: 'main', type: 'Logical', x: 10, y: 10 })
    await app.value('main', 'window.set_position', { label: 'subtitle', type: 'Logical', x: 1080, y: 760 })
    await waitFor(async () => (await app.value('main', 'window.outer_position', { label: 'subtitle' })).x === 1080,
      { what: 'the subtitle window to move' })
    const pos = await app.value('main', 'window.outer_position', { label: 'subtitle' })
    const size = await app.value('main', 'window.outer_size', { label: 'subtitle' })
    // Away from the pointer, so the window shows as after a show: 40 % black, no header.
    const file = join(shots, 'subtitle-window-over-desktop.png')
    // In the padding of the "system" bubble: 60 % black over the window's 40 % black over the desktop. The
    // list may still be scrolling smoothly: the bubble is looked up again at every try.
    const s = await app.value('main', 'window.scale_factor', { label: 'subtitle' })
    let pixels = []
    let points = []
    await waitFor(async () => {
      const bubble = (await app.run('subtitle', `const r = document.querySelector('.subtitle-row.system .subtitle-bubble')
        .getBoundingClientRect(); return [Math.round(r.left + 5), Math.round(r.top + r.height / 2)]`)).value
      points = [[pos.x + 2, pos.y + 2], [pos.x + 30, pos.y + size.height - 8], [pos.x - 20, pos.y + 20],
        [pos.x + bubble[0] * s, pos.y + bubble[1] * s]]
      pixels = screen({ png: file, points })
      // The corner too: a frame drawn before the compositor has the window's alpha can show it opaque.
      return near(pixels[3], DESKTOP.map((v) => v * 0.24)) && near(pixels[0], DESKTOP)
    }, { timeout: 20000, what: 'the window drawn over the desktop' }).catch(() => undefined)
    const [corner, inside, outside, inBubble] = pixels
    assert.ok(near(inBubble, DESKTOP.map((v) => v * 0.24)), `a system bubble at ${JSON.stringify(points)}: ${inBubble}`)
    assert.ok(near(corner, DESKTOP), `the rounded corner shows the desktop: ${corner}`)
    assert.ok(near(outside, DESKTOP), `beside the window: ${outside}`)
    assert.ok(near(inside, DESKTOP.map((v) => v * 0.6)), `inside, 40 % black over the desktop: ${inside}`)
    await app.screenshot('subtitle', join(shots, 'subtitle-page.png'))
  })

  test('pinned, the window keeps above, also after it is hidden and shown again', async () => {
    const id = subtitleXid()
    assert.doesNotMatch(wmState(id), /_NET_WM_STATE_ABOVE/)
    await clickControl('.control.pin')
    await waitFor(() => /_NET_WM_STATE_ABOVE/.test(wmState(id)), { timeout: 15000, what: 'the window to keep above' })
    const hovered = join(shots, 'subtitle-window-pinned.png')
    screen({ png: hovered })
    // Only the pin can be seen and used, and it stays where it was.
    const usable = `return [...document.querySelectorAll('.controls .control')].filter((c) => getComputedStyle(c).visibility === 'visible').map((c) => c.className)`
    assert.deepEqual(await app.run('subtitle', usable).then((r) => r.value), ['control pin active'])
    const pinLeft = () => app.run('subtitle', `return document.querySelector('.control.pin').getBoundingClientRect().left`).then((r) => r.value)
    const pinnedAt = await pinLeft()
    await app.value('main', 'window.hide', { label: 'subtitle' })
    await waitFor(async () => !(await app.value('main', 'window.is_visible', { label: 'subtitle' })), { what: 'hidden' })
    await app.driver.actions().move({ origin: Origin.VIEWPORT, x: 0, y: 0 }).perform().catch(() => undefined)
    await showThroughManager('e2e-2')
    const again = subtitleXid()
    await waitFor(() => /_NET_WM_STATE_ABOVE/.test(wmState(again)), { timeout: 15000, what: 'the window to keep above after a show' })
    assert.equal(await app.run('subtitle', 'return !!document.querySelector(".control.pin.active")').then((r) => r.value), true)
    await clickControl('.control.pin')
    await waitFor(() => !/_NET_WM_STATE_ABOVE/.test(wmState(again)), { timeout: 15000, what: 'the pin to come off' })
    assert.equal(await pinLeft(), pinnedAt, 'the pin keeps its place when unpinned')
  })

  test('pause from the footer reaches the main window', async () => {
    await clickControl('.play.pause')
    await waitFor(async () => (await heard('subtitle_play_toggle')).length === 1, { what: 'the toggle' })
    assert.deepEqual((await heard('subtitle_play_toggle'))[0].payload, { playing: false })
    await emitFromMain('subtitle_play_state_sync', { playing: true })
    await waitFor(() => app.run('subtitle', 'return !!document.querySelector(".play.pause")').then((r) => r.value), { what: 'pause shown' })
  })

  const fontSize = () => app.run('subtitle', `return document.querySelector('.subtitle-list').style.fontSize`).then((r) => r.value)
  async function setFontSize(px) {
    while (parseInt(await fontSize(), 10) !== px) {
      await clickControl(parseInt(await fontSize(), 10) > px ? '.control.font-smaller' : '.control.font-larger')
    }
  }

  test('hovered at 12 and 32 px, the lines keep clear of the header and the footer', async () => {
    for (let i = 0; i < 14; i++) {
      await emitFromMain('subtitle_message', { sourceType: i % 2 ? 'mic' : 'system', message: line(`fill-${i}`,
        { message: `第 ${i} 句：我们今天讨论下一季度的预算`, translatedText: `Sentence ${i}: today we discuss next quarter's budget` }) })
    }
    await waitFor(() => app.run('subtitle', `return document.querySelectorAll('.subtitle-row').length >= 14`).then((r) => r.value),
      { timeout: 15000, what: 'the lines' })
    const layout = `const l = document.querySelector('.subtitle-list')
      const r = l.getBoundingClientRect()
      const top = r.top + l.clientTop
      const bottom = top + l.clientHeight
      const bubbles = [...document.querySelectorAll('.subtitle-bubble')].map((b) => b.getBoundingClientRect())
      return { header: document.querySelector('.subtitle-header.visible')?.getBoundingClientRect().bottom ?? null,
        footer: document.querySelector('.subtitle-footer.visible')?.getBoundingClientRect().top ?? null, top, bottom,
        visible: bubbles.filter((b) => b.bottom > top && b.top < bottom).length, last: bubbles.at(-1).bottom,
        atBottom: l.scrollTop + l.clientHeight >= l.scrollHeight - 1, overflows: l.scrollHeight > l.clientHeight + 100 }`
    for (const px of [12, 32]) {
      await setFontSize(px)
      let seen = null
      await waitFor(async () => {
        seen = (await app.run('subtitle', layout)).value
        return seen.header !== null && seen.footer !== null && seen.atBottom
      }, { what: `the header and footer over a list at its bottom at ${px} px` }).catch(() => undefined)
      const what = `${px} px: ${JSON.stringify(seen)}`
      assert.ok(seen.header !== null && seen.footer !== null, what)
      assert.ok(seen.overflows && seen.visible > 0, what)
      // Nothing of the list is drawn under the header or the footer, and the newest line ends above the footer.
      assert.ok(seen.top >= seen.header, what)
      assert.ok(seen.bottom <= seen.footer, what)
      assert.ok(seen.last <= seen.footer, what)
      await settledScreenshot(app, 'subtitle', `subtitle-hovered-${px}px.png`)
    }
  })

  test('at 32 px without the pointer the lines use the whole window, pinned and unpinned', async () => {
    for (let i = 0; i < 8; i++) await clickControl('.control.font-larger')
    await waitFor(() => app.run('subtitle', `return document.querySelector('.subtitle-list').style.fontSize`).then((r) => r.value === '32px'),
      { what: '32 px' })
    const away = async () => {
      await app.driver.actions().move({ origin: Origin.VIEWPORT, x: 0, y: 0 }).perform().catch(() => undefined)
      await app.run('subtitle', `document.querySelector('.subtitle-page').dispatchEvent(new MouseEvent('mouseleave'))`)
      await waitFor(() => app.run('subtitle', `return !document.querySelector('.subtitle-header.visible')`).then((r) => r.value),
        { what: 'the header gone' })
    }
    // The list fills the window; the newest bubble ends inside it, above the bottom edge.
    const layout = `const list = document.querySelector('.subtitle-list').getBoundingClientRect()
      const last = [...document.querySelectorAll('.subtitle-bubble')].at(-1).getBoundingClientRect()
      return [list.top, innerHeight - list.bottom, innerHeight - last.bottom]`
    for (const pinned of [true, false]) {
      await clickControl('.control.pin')
      await waitFor(() => app.run('subtitle', `return !!document.querySelector('.control.pin.active') === ${pinned}`).then((r) => r.value),
        { what: pinned ? 'pinned' : 'unpinned' })
      await away()
      await waitFor(async () => {
        const [top, bottom, lastGap] = (await app.run('subtitle', layout)).value
        return top === 0 && bottom === 0 && lastGap >= 0 && lastGap < 40
      }, { what: 'the list over the whole window with its newest line in view' })
      screen({ png: join(shots, `subtitle-32px-${pinned ? 'pinned' : 'unpinned'}.png`) })
    }
  })

  test('a long list draws the lines near its view only; scrolled back, the older ones stand where they belong', async () => {
    // Still at 32 px from the test before: a block of lines is many views tall.
    for (let first = 0; first < 600; first += 200) await emitLines(app, first, 200, 0, 'long-')
    const state = `const l = document.querySelector('.subtitle-list')
      const r = l.getBoundingClientRect()
      const top = r.top + l.clientTop
      const bottom = top + l.clientHeight
      const rows = [...l.querySelectorAll('.subtitle-row')].map((row) => ({ id: row.dataset.id, box: row.getBoundingClientRect() }))
      const seen = rows.filter((row) => row.box.bottom > top && row.box.top < bottom)
      return { rows: rows.length, seen: seen.map((row) => [row.id, row.box.top - top]), scrollTop: l.scrollTop,
        height: l.clientHeight, atBottom: l.scrollTop + l.clientHeight >= l.scrollHeight - 1,
        firstDrawn: l.firstElementChild?.classList.contains('subtitle-block') ?? false }`
    const settled = async () => {
      await app.run('subtitle', 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null')
      return (await app.run('subtitle', state)).value
    }
    let now = null
    await waitFor(async () => {
      now = await settled()
      return now.atBottom && now.seen.some(([id]) => id === 'mic:long-599')
    }, { timeout: 60000, what: 'the newest of 600 more lines in view' }).catch(() => undefined)
    assert.ok(now.atBottom && now.seen.some(([id]) => id === 'mic:long-599'), JSON.stringify(now))
    assert.ok(now.rows < 300, `${now.rows} rows drawn of over 600`)
    // A smaller text: the blocks out of view keep guessed heights until drawn again.
    await setFontSize(22)
    await waitFor(async () => (now = await settled()).atBottom, { what: 'the list at its end at 22 px' })
    // Back up to the top most of a view at a time, in the page for speed: each step moves every line in
    // view by the step, and the view is never blank.
    let steps = 0
    while (now.scrollTop > 0) {
      const out = (await app.run('subtitle', `const measure = () => { ${state} }
        const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
        let now = measure()
        for (let n = 0; n < 40 && now.scrollTop > 0; n++) {
          const step = Math.min(now.scrollTop, Math.round(now.height * 0.9))
          document.querySelector('.subtitle-list').scrollTop -= step
          await frames()
          const after = measure()
          const [id, top] = now.seen[0]
          const moved = after.seen.find(([other]) => other === id)
          if (!after.seen.length || !moved || Math.abs(moved[1] - (top + step)) > 2) return { fault: { before: now.seen, after: after.seen, step }, now: after }
          now = after
          args.steps++
        }
        return { now, steps: args.steps }`, { steps })).value
      assert.equal(out.fault, undefined, `after ${steps} steps: ${JSON.stringify(out.fault)}`)
      if (steps < 20 && out.steps >= 20) await settledScreenshot(app, 'subtitle', 'subtitle-scrolled-back.png')
      steps = out.steps
      now = out.now
    }
    assert.ok(steps > 20, `${steps} steps`)
    assert.ok(now.firstDrawn, 'at the top the first block is drawn')
    await setFontSize(32)
  })

  // ---- the reader's place ----
  // The lines in view, each with its top from the top of the list's view, after the next two frames; `first`
  // is the first line seen: the first whose top is in view, else the one over the top of the view.
  const VIEW = `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    const l = document.querySelector('.subtitle-list')
    const r = l.getBoundingClientRect()
    const top = r.top + l.clientTop
    const bottom = top + l.clientHeight
    const seen = [...l.querySelectorAll('.subtitle-row')].map((row) => [row.dataset.id, row.getBoundingClientRect()])
      .filter(([, b]) => b.bottom > top && b.top < bottom).map(([id, b]) => [id, b.top - top, b.height])
    return { seen, first: seen.find(([, offset]) => offset >= 0) ?? seen[0] ?? null, scrollTop: l.scrollTop,
      height: l.clientHeight, atBottom: l.scrollTop + l.clientHeight >= l.scrollHeight - 1 }`
  const view = async () => (await app.run('subtitle', VIEW)).value
  // The same view twice in a row: the list has settled.
  async function settledView() {
    let last = null
    return waitFor(async () => {
      const now = await view()
      const same = last && JSON.stringify(now) === JSON.stringify(last)
      last = now
      return same && now
    }, { timeout: 20000, what: 'the list to settle' })
  }
  const offsetOf = (now, id) => now.seen.find(([other]) => other === id)?.[1] ?? null

  async function hoverList() {
    await app.driver.actions().move({ origin: await finders(app).element('subtitle', '.subtitle-list') }).perform()
    await waitFor(() => app.run('subtitle', `return !!document.querySelector('.subtitle-header.visible')`).then((r) => r.value),
      { what: 'the header under the pointer' })
  }

  // An empty list, `count` lines at `px`, and the list at its end with the newest line in view.
  async function fillList(prefix, count, px) {
    if (!(await app.value('main', 'window.is_visible', { label: 'subtitle' }))) await showThroughManager(`e2e-${prefix}`)
    await emitFromMain('login_success', null)
    await waitFor(() => app.run('subtitle', `return !document.querySelector('.subtitle-row')`).then((r) => r.value),
      { what: 'an empty list' })
    await setFontSize(px)
    for (let first = 0; first < count; first += 100) await emitLines(app, first, Math.min(100, count - first), 0, prefix)
    await toNewest(`${prefix}${count - 1}`, `the newest of ${count} lines in view`)
    await hoverList()
  }
  async function toNewest(id, what) {
    let now = null
    await waitFor(async () => (now = await view()).atBottom && offsetOf(now, `mic:${id}`) !== null,
      { timeout: 60000, what }).catch(() => undefined)
    assert.ok(now.atBottom && offsetOf(now, `mic:${id}`) !== null, `${what}: ${JSON.stringify(now)}`)
  }

  // The reader turns the wheel up (which stops following) and the view jumps to `at` (0 to 1) of the list.
  async function scrollBack(at) {
    await app.run('subtitle', `const l = document.querySelector('.subtitle-list')
      l.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, bubbles: true }))
      l.scrollTop = Math.round((l.scrollHeight - l.clientHeight) * args.at)`, { at })
    const now = await settledView()
    assert.ok(now.first && !now.atBottom, `scrolled back: ${JSON.stringify(now)}`)
    return now
  }

  test('scrolled back in 2,000 lines, every text size keeps the first line seen where it was', async () => {
    await fillList('size-', 2000, 12)
    let now = await scrollBack(0.5)
    for (const px of [14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 12]) {
      const [id, offset] = now.first
      if (px === 18) await settledScreenshot(app, 'subtitle', 'subtitle-scrolled-back-16px.png')
      await setFontSize(px)
      now = await settledView()
      const at = offsetOf(now, id)
      assert.ok(at !== null && Math.abs(at - offset) <= 2, `at ${px} px ${id} was at ${offset} px, now ${at}: ${JSON.stringify(now.seen.slice(0, 3))}`)
      if (px === 18) await settledScreenshot(app, 'subtitle', 'subtitle-scrolled-back-18px.png')
    }
  })

  test('the list full and scrolled back, lines arriving at 40 a second leave the line read where it is', async () => {
    await fillList('full-', 5000, 16)
    const now = await scrollBack(0.4)
    const [id, offset, height] = now.first
    // Watched at every frame while 400 lines arrive, so 8 blocks of the oldest are dropped.
    await app.run('subtitle', `const w = window.__watched = { id: args.id, offset: args.offset, worst: 0, lost: 0, frames: 0, on: true }
      const l = document.querySelector('.subtitle-list')
      const tick = () => {
        if (!w.on) return
        const row = l.querySelector('[data-id="' + w.id + '"]')
        const top = l.getBoundingClientRect().top + l.clientTop
        if (row) w.worst = Math.max(w.worst, Math.abs(row.getBoundingClientRect().top - top - w.offset))
        else w.lost++
        w.frames++
        requestAnimationFrame(tick)
      }
      requestAnimationFrame(tick)`, { id, offset })
    await emitLines(app, 5000, 400, 40, 'full-')
    const watched = (await app.run('subtitle', `window.__watched.on = false; return window.__watched`)).value
    const what = `${id} (${height} px tall): ${JSON.stringify(watched)}`
    assert.ok(watched.frames > 100, what)
    assert.equal(watched.lost, 0, what)
    assert.ok(watched.worst <= 2, what)
    // The list was full: at its top stand the lines after the 400 oldest.
    await app.run('subtitle', `document.querySelector('.subtitle-list').scrollTop = 0`)
    assert.equal((await settledView()).first[0], 'system:full-400')
  })

  test('a jump to the end, scripted or by the End key, lands at the end with the newest line in view and follows', async () => {
    await fillList('end-', 2000, 12)
    let newest = 1999
    // Each time the text size changes while the view is at the top, so the blocks near the end keep heights
    // scaled from the other size, far from their real ones: first too short (what is fixed in a bubble does
    // not grow with the text), then too tall.
    for (const [how, px] of [['a scripted jump', 32], ['the End key', 12]]) {
      await scrollBack(0)
      await setFontSize(px)
      await settledView()
      if (how === 'the End key') await app.driver.actions().sendKeys(Key.END).perform()
      else await app.run('subtitle', `const l = document.querySelector('.subtitle-list'); l.scrollTop = l.scrollHeight`)
      await toNewest(`end-${newest}`, `after ${how} at ${px} px, the newest line in view at the end`)
      // Following again: the next line comes into view.
      newest += 2 // from the microphone, as the others watched
      await emitLines(app, newest, 1, 0, 'end-')
      await toNewest(`end-${newest}`, `after ${how}, the next line in view`)
    }
  })

  test('a wheel turn up while the list scrolls to the newest line moves the view up', async () => {
    await fillList('wheel-', 200, 32)
    const list = await finders(app).element('subtitle', '.subtitle-list')
    // Lines arrive from the page itself, so that the list is scrolling to them when the wheel turns.
    await app.run('subtitle', `const l = document.querySelector('.subtitle-list')
      window.__wheel = null
      l.addEventListener('wheel', () => { window.__wheel = { at: l.scrollTop } }, { once: true, capture: true })
      window.__more = (async () => {
        for (let i = 200; i < 400; i++) {
          const message = { id: 'wheel-' + i, message: '第 ' + i + ' 句：我们今天讨论下一季度的预算和招聘计划', source: 'zh', target: 'en',
            isFinish: true, time: i, createdAt: i, updatedAt: i, translatedText: 'Sentence ' + i + ': the budget for next quarter' }
          await window.__QUORIX_IPC__.invoke('event.emit', { event: 'subtitle_message', payload: { message, sourceType: 'mic' } })
          await new Promise((r) => setTimeout(r, 25))
        }
      })()`)
    await waitFor(async () => { const now = await view(); return !now.atBottom }, { what: 'the list scrolling to the newest line' })
    await app.driver.actions().scroll(0, 0, 0, -200, list).perform()
    await app.run('subtitle', 'await window.__more')
    const wheel = (await app.run('subtitle', 'return window.__wheel')).value
    assert.ok(wheel, 'the wheel reached the list')
    const now = await settledView()
    assert.ok(now.scrollTop < wheel.at && !now.atBottom, `at ${now.scrollTop}, the wheel at ${wheel.at}`)
  })

  test('Page Up, Page Down and the arrow keys scroll the list', async () => {
    await fillList('keys-', 300, 16)
    let now = await settledView()
    for (const [key, by] of [[Key.PAGE_UP, -(now.height - 40)], [Key.ARROW_UP, -40], [Key.ARROW_DOWN, 40], [Key.PAGE_DOWN, now.height - 40]]) {
      const before = now.scrollTop
      await app.driver.actions().sendKeys(key).perform()
      now = await settledView()
      assert.ok(Math.abs(now.scrollTop - before - by) <= 2, `${JSON.stringify(key)}: from ${before} to ${now.scrollTop}, not by ${by}`)
    }
    await app.driver.actions().sendKeys(Key.HOME).perform()
    assert.equal((await settledView()).scrollTop, 0)
  })

  test('close confirmed empties the list, hides the window and tells the main window', async () => {
    await clickControl('.control.close')
    // The confirmation takes the focus on its cancel button.
    await waitFor(() => app.run('subtitle', `return document.activeElement.className`).then((r) => r.value === 'cancel'),
      { timeout: 15000, what: 'the focus on cancel' })
    await sleep(500) // past the dialog's fade-in
    await app.screenshot('subtitle', join(shots, 'subtitle-close-dialog.png'))
    await (await subtitleElement('.confirm-backdrop .confirm')).click()
    await waitFor(async () => !(await app.value('main', 'window.is_visible', { label: 'subtitle' })), { timeout: 15000, what: 'hidden' })
    await waitFor(async () => (await heard('subtitle_closed')).length === 1, { timeout: 15000, what: 'subtitle_closed in main' })
    assert.equal(await app.run('subtitle', 'return document.querySelectorAll(".subtitle-row").length').then((r) => r.value), 0)
  })

  // Last two: the real clicks through the X server leave the automation's own pointer events unheard.
  test('pinned, a drag on the room of the hidden controls moves it; closed and started again, it is centred', async () => {
    const position = () => app.value('main', 'window.outer_position', { label: 'subtitle' })
    const centre = async () => {
      const monitor = await app.value('main', 'window.primary_monitor', { label: 'subtitle' })
      const size = await app.value('main', 'window.outer_size', { label: 'subtitle' })
      const s = monitor.scale_factor
      const area = monitor.work_area
      return { x: Math.round(area.position.x / s + Math.max(0, area.size.width / s - size.width / s) / 2) * s,
        y: Math.round(area.position.y / s + Math.max(0, area.size.height / s - size.height / s) / 2) * s }
    }
    // From here on only real pointer events are heard: the controls are pressed by the page's own clicks.
    const press = (css) => app.run('subtitle', `document.querySelector('${css}').click()`)
    await showThroughManager('e2e-before-drag')
    await press('.control.pin')
    await waitFor(() => app.run('subtitle', 'return !!document.querySelector(".control.pin.active")').then((r) => r.value), { what: 'pinned' })
    const from = await position()
    const s = await app.value('main', 'window.scale_factor', { label: 'subtitle' })
    const room = (await app.run('subtitle', `const r = document.querySelector('.control.clear').getBoundingClientRect()
      return [r.left + r.width / 2, r.top + r.height / 2]`)).value
    const point = [from.x + room[0] * s, from.y + room[1] * s]
    try {
      screen({ clicks: [point[0] - 6, point[1], 0] })
      screen({ clicks: [point[0], point[1], 0] })
      await waitFor(() => app.run('subtitle', `return !!document.querySelector('.subtitle-header.visible')`).then((r) => r.value),
        { timeout: 15000, what: 'the header under the pointer' })
      screen({ drag: [point[0], point[1], -200, -150] })
      await waitFor(async () => {
        const now = await position()
        return Math.abs(now.x - (from.x - 200)) <= 20 && Math.abs(now.y - (from.y - 150)) <= 20
      }, { timeout: 15000, what: 'the window to follow the drag' })
    } finally {
      screen({ warp: [2, 2] })
    }
    await press('.control.pin')
    await press('.control.close')
    await (await subtitleElement('.confirm-backdrop .confirm'))
    await press('.confirm-backdrop .confirm')
    await waitFor(async () => !(await app.value('main', 'window.is_visible', { label: 'subtitle' })), { timeout: 15000, what: 'hidden' })
    await showThroughManager('e2e-centred')
    const expected = await centre()
    await waitFor(async () => JSON.stringify(await position()) === JSON.stringify(expected),
      { timeout: 15000, what: `the window centred at ${JSON.stringify(expected)}` })
  })

  test('a double click on the header maximises, the next restores; hidden maximised, it shows at its own size', async () => {
    const sizeOf = () => app.value('main', 'window.outer_size', { label: 'subtitle' })
    const maximized = () => app.value('main', 'window.is_maximized', { label: 'subtitle' })
    if (!(await app.value('main', 'window.is_visible', { label: 'subtitle' }))) await showThroughManager('e2e-maximise')
    const before = await sizeOf()
    // Real double clicks on the header, away from its controls, once it shows under the pointer.
    async function doubleClickHeader() {
      const pos = await app.value('main', 'window.outer_position', { label: 'subtitle' })
      const s = await app.value('main', 'window.scale_factor', { label: 'subtitle' })
      const point = [pos.x + 300 * s, pos.y + 20 * s]
      screen({ clicks: [point[0] - 6, point[1], 0] })
      screen({ clicks: [point[0], point[1], 0] })
      await waitFor(() => app.run('subtitle', `return !!document.querySelector('.subtitle-header.visible')`).then((r) => r.value),
        { timeout: 15000, what: 'the header under the pointer' })
      screen({ clicks: [point[0], point[1], 2] })
    }
    // A double click leaves no press or grab behind: the X server holds no button and the next click lands.
    async function nextClickLands(when) {
      await waitFor(() => screen({ buttons: true }) === 0, { timeout: 5000, what: 'no button held' }).catch(() => undefined)
      assert.equal(screen({ buttons: true }), 0, `the X server still holds the primary button ${when}`)
      const sizeBefore = await fontSize()
      const pos = await app.value('main', 'window.outer_position', { label: 'subtitle' })
      const s = await app.value('main', 'window.scale_factor', { label: 'subtitle' })
      const control = (await app.run('subtitle', `const r = document.querySelector('.control.font-smaller').getBoundingClientRect()
        return [r.left + r.width / 2, r.top + r.height / 2]`)).value
      screen({ clicks: [pos.x + control[0] * s, pos.y + control[1] * s, 1] })
      await waitFor(async () => (await fontSize()) !== sizeBefore, { timeout: 15000, what: `the click ${when} to land` })
    }
    try {
      await doubleClickHeader()
      await waitFor(async () => (await maximized()) && (await sizeOf()).width > before.width,
        { timeout: 15000, what: 'the window to maximise' })
      await nextClickLands('after the maximise')
      await app.screenshot('subtitle', join(shots, 'subtitle-window-maximised.png'))
      await doubleClickHeader()
      await waitFor(async () => !(await maximized()), { timeout: 15000, what: 'the window to restore' })
      await waitFor(async () => JSON.stringify(await sizeOf()) === JSON.stringify(before),
        { timeout: 15000, what: `the size before the maximise, ${JSON.stringify(before)}` })
      await nextClickLands('after the restore')

      await doubleClickHeader()
      await waitFor(() => maximized(), { timeout: 15000, what: 'the window to maximise again' })
      await app.value('main', 'window.hide', { label: 'subtitle' })
      await waitFor(async () => !(await app.value('main', 'window.is_visible', { label: 'subtitle' })), { what: 'hidden' })
      await showThroughManager('e2e-after-maximise')
      await waitFor(async () => !(await maximized()) && (await sizeOf()).width === 800 && (await sizeOf()).height === 300,
        { timeout: 15000, what: 'the next show at 800 x 300, not maximised' })
    } finally {
      screen({ warp: [2, 2] })
    }
  })
})
