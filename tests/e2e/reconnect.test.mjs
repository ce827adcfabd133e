// A translation connection lost in any way comes back on its own while translation runs: a service that
// stops answering, a garbled packet, the service ending the session, the service killed and restarted.
// And one very long line does not stall the windows.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { finders, waitFor, sleep, stopAll } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startTranslating, TRANSLATING } from './translating.mjs'

describe('translation connections come back after every kind of loss', () => {
  let pulse, bus, service, app

  const stats = () => service.control('GET', '/__control/socket')

  const element = (...args) => finders(app).element(...args)

  // Both channels connected anew since `before` and audio of both reaching the service again.
  async function back(before, what) {
    await waitFor(async () => {
      const s = await stats()
      return s.mic.connections > before.mic.connections && s.system.connections > before.system.connections &&
        s.mic.open === 1 && s.system.open === 1
    }, { timeout: 60000, what: `both connections back after ${what}` })
    const from = await stats()
    await waitFor(async () => {
      const s = await stats()
      return s.mic.chunks > from.mic.chunks + 5 && s.system.chunks > from.system.chunks + 5
    }, { timeout: 20000, what: `audio of both channels after ${what}` })
  }

  before(async () => {
    ;({ pulse, bus, service, app } = await startTranslating())
    await back({ mic: { connections: 0 }, system: { connections: 0 } }, 'the start')
  })
  after(() => stopAll(app, service, bus, pulse))

  // The client's own heartbeat check and the service's see the silence at about the same moment: the
  // loss is reported as a ping time-out or a closed transport, whichever comes first.
  test('a service that stops answering: back once it answers again', async () => {
    // A short heartbeat for the connections made from now on, so that the time-out comes in seconds.
    await service.control('POST', '/__control/socket/ping', { intervalMs: 1000, timeoutMs: 1000 })
    let before = await stats()
    await service.control('POST', '/__control/socket/drop')
    await back(before, 'the drop that renews the heartbeat')
    before = await stats()
    await service.control('POST', '/__control/socket/stall', { seconds: 8 })
    await waitFor(async () => {
      const s = await stats()
      return s.mic.open === 0 && s.system.open === 0
    }, { timeout: 20000, what: 'the service to give the silent connections up' })
    await back(before, 'the stall')
    assert.deepEqual(await app.value('main', 'get_capture_status'), { mic_capturing: true, system_capturing: true })
  })

  for (const [what, path] of [['a malformed packet', '/__control/socket/garble'], ['a disconnect by the service', '/__control/socket/disconnect']]) {
    test(`${what}: back without a pause and resume`, async () => {
      const before = await stats()
      const answer = await service.control('POST', path)
      assert.equal(Object.values(answer)[0], 2, `both connections got ${what}`)
      await back(before, what)
      await element('main', '.start.running', TRANSLATING)
    })
  }

  test('the service killed and restarted five times: audio reaches it again each time', async () => {
    // The reasons the connections give for each loss, for the log.
    await app.run('main', `window.__reasons = []; const log = console.log.bind(console)
      console.log = (...a) => { if (a[1] === 'Socket 断开连接:') window.__reasons.push(a[0] + ' ' + a[2]); log(...a) }`)
    for (let round = 1; round <= 5; round++) {
      const gone = new Promise((r) => service.child.once('exit', r))
      service.child.kill('SIGKILL')
      await gone
      await sleep(200 * round)
      service = await startService()
      await back({ mic: { connections: 0 }, system: { connections: 0 } }, `restart ${round}`)
    }
    const { value: reasons } = await app.run('main', 'return window.__reasons')
    console.info(`disconnect reasons over five kills: ${reasons.join(', ')}`)
  })

  // A 10 MB line is refused before it is parsed (hostile.test.mjs); one past the text limit that fits a
  // packet is cut.
  test('a 50,000-character line reaches the subtitle window cut short, and neither window stalls', async () => {
    // Each window notes the longest gap of its event loop from here on.
    const WATCH = `window.__gap = 0; let last = performance.now();
      clearInterval(window.__watch);
      window.__watch = setInterval(() => { const now = performance.now(); window.__gap = Math.max(window.__gap, now - last); last = now }, 20)`
    await app.run('main', WATCH)
    await app.run('subtitle', WATCH)
    assert.equal((await service.control('POST', '/__control/socket/line', { chars: 50_000 })).sent, 2)
    const lengths = await waitFor(async () => {
      const { value } = await app.run('subtitle', `return [...document.querySelectorAll('.subtitle-text')].map((e) => e.textContent.length)`)
      return value.filter((n) => n > 1000).length === 2 ? value : null
    }, { timeout: 60000, what: 'both long lines in the subtitle window' })
    assert.deepEqual(lengths.filter((n) => n > 1000), [4000, 4000])
    for (const label of ['main', 'subtitle']) {
      const { value: gap } = await app.run(label, 'clearInterval(window.__watch); return window.__gap')
      assert.ok(gap < 1000, `${label}: the longest pause of the page was ${Math.round(gap)} ms`)
    }
    const before = await stats()
    await waitFor(async () => {
      const s = await stats()
      return s.mic.chunks > before.mic.chunks && s.system.chunks > before.system.chunks
    }, { timeout: 15000, what: 'audio still flowing on both channels' })
  })

  // Last: it ends the sign-in.
  test('a connect the service refuses while it refuses the sign-in too: translation stops with a notice', async () => {
    const askedBefore = (await service.requests()).filter((r) => r.path.endsWith('/auth/me')).length
    await service.control('POST', '/__control/fault', { fault: '401', path: '/auth/me' })
    await service.control('POST', '/__control/socket/refuse', { seconds: 600 })
    await service.control('POST', '/__control/socket/drop')
    await element('main', '.toast-text', /请尝试重新登录|Please try logging in again/, 'the sign-in notice')
    await waitFor(async () => {
      const c = await app.value('main', 'get_capture_status')
      return !c.mic_capturing && !c.system_capturing
    }, { what: 'capture to stop' })
    await waitFor(async () => !(await app.value('main', 'window.is_visible', { label: 'subtitle' })), { what: 'the subtitle window to hide' })
    await sleep(2000)
    const asked = (await service.requests()).filter((r) => r.path.endsWith('/auth/me')).length
    assert.equal(asked - askedBefore, 1, 'the sign-in is asked about once')
  })
})
