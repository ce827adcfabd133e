import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startApp, waitFor } from './harness.mjs'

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
