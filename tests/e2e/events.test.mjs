import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, rmSync } from 'node:fs'
import { startApp, newLoggedProfile, programOutput, waitFor, webProcessesOf, pidOf, programCopy, profileFor } from './harness.mjs'

// The program hands an event only to the pages that listen to it. The probes below watch the raw
// channel, which sees every event the program hands to the page, handler or not.
describe('event delivery', { concurrency: 1 }, () => {
  let app
  before(async () => { app = await startApp() })
  after(async () => { await app?.stop() })

  // Installs a raw watcher; listens to the given events through the program.
  async function watch(label, events) {
    const r = await app.run(label, `
      window.__seen = []
      if (!window.__watching) {
        window.__watching = true
        window.__QUORIX_IPC__.subscribe((name, payload) => {
          if (name.startsWith('probe_')) window.__seen.push([name, payload])
        })
      }
      for (const event of args) await window.__QUORIX_IPC__.invoke('event.listen', { event })`, events)
    assert.equal(r.ok, true, JSON.stringify(r.value))
  }

  // Emits the events, then an end marker that both windows listen to, and waits for the marker in
  // both: whatever a window was handed before it has arrived by then.
  async function deliver(events, end) {
    for (const [event, payload] of events) await app.value('main', 'event.emit', { event, payload })
    await app.value('main', 'event.emit', { event: 'probe_end', payload: end })
    const seen = {}
    for (const label of ['main', 'subtitle']) {
      seen[label] = await waitFor(async () => {
        const r = (await app.run(label, 'return window.__seen')).value
        return r.some(([name, payload]) => name === 'probe_end' && payload === end) ? r : null
      }, { timeout: 30000, what: `the end marker ${end} in ${label}` })
    }
    return seen
  }

  test('a window without a listener receives nothing; one with a listener receives every event in order', async () => {
    await watch('main', ['probe_audio', 'probe_end'])
    await watch('subtitle', ['probe_end'])
    const events = Array.from({ length: 40 }, (_, i) => ['probe_audio', { i, data: 'AAAB'.repeat(i) }])
    const seen = await deliver(events, 1)
    assert.deepEqual(seen.main, [...events, ['probe_end', 1]])
    assert.deepEqual(seen.subtitle, [['probe_end', 1]])
  })

  test('a page listens until its last handler unlistens', async () => {
    await watch('main', ['probe_pair', 'probe_pair'])
    await watch('subtitle', [])
    // Another window's stray unlisten takes nothing from this one.
    await app.value('subtitle', 'event.unlisten', { event: 'probe_pair', id: 1 })
    await app.value('main', 'event.unlisten', { event: 'probe_pair', id: 1 })
    let seen = await deliver([['probe_pair', 'one handler left']], 2)
    assert.deepEqual(seen.main, [['probe_pair', 'one handler left'], ['probe_end', 2]])
    assert.deepEqual(seen.subtitle, [['probe_end', 2]])
    await app.value('main', 'event.unlisten', { event: 'probe_pair', id: 2 })
    await watch('main', [])
    seen = await deliver([['probe_pair', 'nobody']], 3)
    assert.deepEqual(seen.main, [['probe_end', 3]])
  })

  test('a reloaded page starts without the listens of the page before it', async () => {
    await watch('subtitle', ['probe_audio'])
    await app.run('subtitle', 'location.reload()')
    await waitFor(async () => {
      await app.waitForIpc('subtitle')
      return (await app.run('subtitle', 'return window.__seen === undefined')).value
    }, { timeout: 30000, what: 'the reloaded subtitle page' })
    await watch('subtitle', ['probe_end'])
    await watch('main', ['probe_end'])
    const seen = await deliver([['probe_audio', 'after the reload']], 4)
    assert.deepEqual(seen.subtitle, [['probe_end', 4]])
  })
})

// Deliveries go to the web process as messages to the program's own module there, which asks for no
// reply; a program whose module is not found falls back to evaluating them. Both ways hand the same
// records, in order, to both pages, also to a page reloaded meanwhile.
describe('deliveries with and without the web process module', { concurrency: 1 }, () => {
  // The web processes under the program: their memory maps say whether the module is loaded.
  const webProcessMaps = (pid) => webProcessesOf(pid)
    .map((c) => { try { return readFileSync(`/proc/${c.pid}/maps`, 'utf8') } catch { return '' } })

  for (const withModule of [true, false]) {
    test(withModule ? 'with the module beside the program' : 'with the program alone in its folder', async (t) => {
      let profile = newLoggedProfile()
      if (!withModule) {
        const copy = programCopy()
        t.after(() => rmSync(copy.dir, { recursive: true, force: true }))
        profile = profileFor(copy.program, profile)
      }
      const app = await startApp(profile)
      t.after(() => app.stop())
      const pid = pidOf(profile)
      const maps = await waitFor(() => { const m = webProcessMaps(pid); return m.length ? m : null }, { what: 'the web process' })
      assert.equal(maps.some((m) => m.includes('libquorix_web_bridge.so')), withModule, `module loaded: ${!withModule}`)
      const watch = (label) => app.run(label, `
        window.__seen = []
        if (!window.__watching) {
          window.__watching = true
          window.__QUORIX_IPC__.subscribe((name, payload) => { if (name.startsWith('probe_')) window.__seen.push([name, payload]) })
        }
        await window.__QUORIX_IPC__.invoke('event.listen', { event: 'probe_line' })`)
      const seenIn = (label, count) => waitFor(async () => {
        const r = (await app.run(label, 'return window.__seen')).value
        return r.length >= count ? r : null
      }, { timeout: 30000, what: `${count} events in ${label}` })
      // Text that JSON and a script read differently if mishandled: quotes, a backslash, line separators,
      // a paired and a lone surrogate.
      const lines = Array.from({ length: 30 }, (_, i) => ['probe_line', { i, text: `"${i}" \\ \u2028\u2029 😀 \ud800` }])
      for (const round of ['first', 'after a reload']) {
        if (round !== 'first') {
          await app.run('subtitle', 'location.reload()')
          await waitFor(async () => {
            await app.waitForIpc('subtitle')
            return (await app.run('subtitle', 'return window.__seen === undefined')).value
          }, { timeout: 30000, what: 'the reloaded subtitle page' })
        }
        for (const label of ['main', 'subtitle']) await watch(label)
        // Emitted from the page: the answers come back through the same road as the events.
        const answers = (await app.run('main', `const out = []
          for (const [event, payload] of args) out.push(await window.__QUORIX_IPC__.invoke('event.emit', { event, payload }))
          return out`, lines)).value
        assert.deepEqual(answers, lines.map(() => null))
        const expected = lines.map(([name, p]) => [name, { ...p, text: p.text.replace('\ud800', '\ufffd') }])
        for (const label of ['main', 'subtitle']) assert.deepEqual(await seenIn(label, lines.length), expected, `${label}, ${round}`)
      }
      // A module that is loaded but never says that its page is ready leaves every delivery evaluated.
      assert.equal(/deliveries are evaluated/.test(programOutput(profile).err), !withModule, programOutput(profile).err)
    })
  }
})
