// A packet of the translation service far larger or deeper than any line (a createdAt nested a million
// lists deep, a 10 MB line) is refused in the main window before the Socket.IO client parses it: neither
// window stalls, the connections stay up, and the next good line shows.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { waitFor, stopAll } from './harness.mjs'
import { startTranslating } from './translating.mjs'

// Each window notes the longest gap of its event loop from here on; the main window also notes refusals
// and disconnects.
const WATCH = `window.__gap = 0; let last = performance.now();
  clearInterval(window.__watch);
  window.__watch = setInterval(() => { const now = performance.now(); window.__gap = Math.max(window.__gap, now - last); last = now }, 20)`
const NOTE = `window.__refused = []; window.__lost = []
  if (!window.__noting) {
    window.__noting = true
    const warn = console.warn.bind(console)
    console.warn = (...a) => { if (String(a[1]).startsWith('Socket.IO packet refused')) window.__refused.push(a[0] + ' ' + a[1]); warn(...a) }
    const log = console.log.bind(console)
    console.log = (...a) => { if (a[1] === 'Socket 断开连接:') window.__lost.push(a[0] + ' ' + a[2]); log(...a) }
  }`

describe('a hostile packet from the translation service', () => {
  let pulse, bus, service, app

  before(async () => {
    ;({ pulse, bus, service, app } = await startTranslating())
    await waitFor(async () => {
      const s = await service.control('GET', '/__control/socket')
      return s.mic.starts >= 1 && s.system.starts >= 1
    }, { timeout: 30000, what: 'both connections started' })
  })
  after(() => stopAll(app, service, bus, pulse))

  const cases = [
    ['a createdAt nested 1,000,000 deep (2 MB)', '/__control/socket/deep', { levels: 1_000_000 }, /^\d+ UTF-16 units, more than 131072$/],
    ['a createdAt nested 60,000 deep (120 KB)', '/__control/socket/deep', { levels: 60_000 }, /^nested deeper than 32$/],
    ['a 10 MB line', '/__control/socket/line', { chars: 10_000_000 }, /^\d+ UTF-16 units, more than 131072$/],
  ]
  // The stand-in's plain lines of 22, 23 and 24 characters: each case waits for a line of its own.
  let chars = 21
  for (const [name, path, body, why] of cases) {
    test(`${name}: refused with a console line, both windows answer, the connections stay, the next line shows`, async () => {
      chars += 1
      const plain = 'word '.repeat(5).slice(0, chars)
      const connections = await service.control('GET', '/__control/socket')
      await app.run('main', `${WATCH}; ${NOTE}`)
      await app.run('subtitle', WATCH)

      assert.equal((await service.control('POST', path, body)).sent, 2)
      const refused = await waitFor(async () => {
        const { value } = await app.run('main', 'return window.__refused')
        return value.length === 2 ? value : null
      }, { timeout: 60000, what: 'both packets refused' })
      assert.deepEqual(refused.map((line) => line.split(' ')[0]).sort(), ['[mic]', '[system]'])
      for (const line of refused) assert.match(/\((.*?)\)/.exec(line)[1], why, line)
      for (const label of ['main', 'subtitle']) {
        await waitFor(async () => (await app.run(label, 'return true')).value, { timeout: 1000, what: `${label} to answer` })
      }

      assert.equal((await service.control('POST', '/__control/socket/line', { chars: plain.length })).sent, 2)
      await waitFor(async () => {
        const { value } = await app.run('subtitle', `return [...document.querySelectorAll('.subtitle-text')].map((e) => e.textContent)`)
        return value.filter((t) => t === plain).length === 2
      }, { timeout: 30000, what: 'the next line of both channels in the subtitle window' })
      const { value: kept } = await app.run('subtitle', `return [...document.querySelectorAll('.subtitle-text')]
        .some((e) => e.textContent.includes('deep createdAt') || e.textContent.length > 1000)`)
      assert.equal(kept, false, 'no refused line reached the subtitle window')
      assert.deepEqual((await app.run('main', 'return window.__lost')).value, [], 'no connection was lost')
      const now = await service.control('GET', '/__control/socket')
      assert.deepEqual([now.mic.connections, now.system.connections], [connections.mic.connections, connections.system.connections])
      for (const label of ['main', 'subtitle']) {
        const { value: gap } = await app.run(label, 'clearInterval(window.__watch); return window.__gap')
        console.info(`${label}: longest pause of the page ${Math.round(gap)} ms`)
        assert.ok(gap < 1000, `${label}: the longest pause of the page was ${Math.round(gap)} ms`)
      }
    })
  }
})
