// A line of the translation service whose kept member has a hostile shape (a createdAt nested a hundred
// thousand lists deep) is dropped in the main window before it is kept or forwarded: neither window
// stalls, and the next good line shows.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { waitFor, stopAll } from './harness.mjs'
import { startTranslating } from './translating.mjs'

describe('a hostile line from the translation service', () => {
  let pulse, bus, service, app

  before(async () => {
    ;({ pulse, bus, service, app } = await startTranslating())
    await waitFor(async () => {
      const s = await service.control('GET', '/__control/socket')
      return s.mic.starts >= 1 && s.system.starts >= 1
    }, { timeout: 30000, what: 'both connections started' })
  })
  after(() => stopAll(app, service, bus, pulse))

  test('a createdAt nested 100,000 deep: dropped with a console line, both windows answer, the next line shows', async () => {
    // What the page's own parse of such a packet costs, for the log: it runs before any code of ours.
    const { value: parseMs } = await app.run('main', `const text = '['.repeat(100000) + ']'.repeat(100000)
      const t = performance.now(); JSON.parse(text); return performance.now() - t`)
    console.info(`JSON.parse of 100,000 nested lists in the web process: ${parseMs.toFixed(1)} ms`)
    // Each window notes the longest gap of its event loop from here on; the main window also notes drops.
    const WATCH = `window.__gap = 0; let last = performance.now();
      clearInterval(window.__watch);
      window.__watch = setInterval(() => { const now = performance.now(); window.__gap = Math.max(window.__gap, now - last); last = now }, 20)`
    await app.run('main', `${WATCH}; window.__dropped = []; const warn = console.warn.bind(console)
      console.warn = (...a) => { if (String(a[1]).startsWith('stt event dropped')) window.__dropped.push(a[0] + ' ' + a[1]); warn(...a) }`)
    await app.run('subtitle', WATCH)

    assert.equal((await service.control('POST', '/__control/socket/deep', { levels: 100000 })).sent, 2)
    const dropped = await waitFor(async () => {
      const { value } = await app.run('main', 'return window.__dropped')
      return value.length === 2 ? value : null
    }, { timeout: 30000, what: 'both deep lines dropped' })
    assert.deepEqual(dropped.sort(), ['[mic] stt event dropped: its createdAt is not a finite number',
      '[system] stt event dropped: its createdAt is not a finite number'])
    for (const label of ['main', 'subtitle']) {
      await waitFor(async () => (await app.run(label, 'return true')).value, { timeout: 1000, what: `${label} to answer` })
    }

    assert.equal((await service.control('POST', '/__control/socket/line', { chars: 23 })).sent, 2)
    await waitFor(async () => {
      const { value } = await app.run('subtitle', `return [...document.querySelectorAll('.subtitle-text')].map((e) => e.textContent)`)
      return value.filter((t) => t === 'word word word word wor').length === 2
    }, { timeout: 30000, what: 'the next line of both channels in the subtitle window' })
    const { value: kept } = await app.run('subtitle', `return document.body.textContent.includes('deep createdAt')`)
    assert.equal(kept, false, 'the deep line never reached the subtitle window')
    for (const label of ['main', 'subtitle']) {
      const { value: gap } = await app.run(label, 'clearInterval(window.__watch); return window.__gap')
      console.info(`${label}: longest pause of the page ${Math.round(gap)} ms`)
      assert.ok(gap < 1000, `${label}: the longest pause of the page was ${Math.round(gap)} ms`)
    }
  })
})
