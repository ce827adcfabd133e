// Quitting: while a user's own start of system audio waits for a ready report that never comes (the start
// holds the main thread through that wait, and a quit signal must still end the program at once), and
// right after a page has stored something (the web process is killed at the end; the storage must stay),
// and with a stop that takes a while (the windows leave the screen at once all the same).
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { copyFileSync, existsSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, programOutput, waitFor, sleep, isRunning, pidOf, programCopy, profileFor, newProfile, programWindows, anyShown, root } from './harness.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'

const FIXTURE_LIBRARY = join(root, 'build/tests/fixtures/audio_fixture_full.so')

describe('a quit signal while a start of system audio waits for its ready report', () => {
  let pulse, bus, copy, helper, library
  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await startSessionBus()
    copy = programCopy([])
    // A helper that starts and never says ready; it notes its process id first.
    helper = join(copy.dir, 'bin', 'quorix-system-audio-helper')
    writeFileSync(helper, '#!/bin/sh\necho $$ > "$0.pid"\nexec sleep 600\n')
    chmodSync(helper, 0o755)
    library = join(copy.dir, 'bin', 'libquorix_system_audio.so')
  })
  after(async () => {
    await bus?.stop()
    await pulse?.stop()
    if (copy) rmSync(copy.dir, { recursive: true, force: true })
  })

  // Each wait is 15 s: without the signal ending it, the program would end 13 s or more after it.
  const cases = [
    { name: 'a helper that never says ready', holdingLibrary: false },
    { name: 'a library that holds its ready report, then such a helper', holdingLibrary: true },
  ]
  for (const { name, holdingLibrary } of cases) {
    test(`${name}: SIGTERM 2 s into the start ends the wait; the program exits with 0 and leaves no child`, async (t) => {
      const profile = profileFor(copy.program)
      const calls = join(profile.dir, 'library-calls.log')
      rmSync(`${helper}.pid`, { force: true })
      if (holdingLibrary) copyFileSync(FIXTURE_LIBRARY, library)
      else rmSync(library, { force: true })
      const env = { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address }
      // The library's first start holds its ready report until a stop.
      if (holdingLibrary) Object.assign(env, { QFX_START_MODE: 'shared', QFX_HOLD_READY: '1', QFX_LOG: calls })
      const app = await startApp(profile, env)
      try {
        const pid = pidOf(profile)
        // Not awaited: the answer may never reach a page that is gone.
        const start = app.call('main', 'start_audio_capture', { channel: 'system' }).catch((error) => ({ lost: String(error) }))
        const waiting = holdingLibrary ? () => existsSync(calls) && readFileSync(calls, 'utf8') === 'start\n' : () => existsSync(`${helper}.pid`)
        await waitFor(waiting, { timeout: 20000, what: 'the start to wait for its ready report' })
        await sleep(2000)
        const child = holdingLibrary ? null : Number(readFileSync(`${helper}.pid`, 'utf8'))
        const signalled = Date.now()
        process.kill(pid, 'SIGTERM')
        const code = await app.exitCode(40000)
        const took = Date.now() - signalled
        const { out, err } = programOutput(profile)
        t.diagnostic(`exited ${took} ms after SIGTERM`)
        assert.equal(code, 0, err.slice(-2000))
        assert.ok(took < 8000, `exited ${took} ms after SIGTERM\n${err.slice(-2000)}`)
        if (child) assert.equal(isRunning(child), false, 'the helper outlived the program')
        if (holdingLibrary) {
          assert.equal(readFileSync(calls, 'utf8'), 'start\nstop\n', 'the library\'s capture was stopped')
          assert.doesNotMatch(out, /Using bundled macOS system audio helper/, 'the chain went on to the helper')
        }
        assert.doesNotMatch(err, /falling back to virtual input/, 'the chain went on to the virtual input')
        await start
      } finally {
        await app.stop()
      }
    })
  }
})

describe('a quit right after a page stored a value', () => {
  let bus
  before(async () => {
    bus = await startSessionBus()
  })
  after(async () => {
    await bus?.stop()
  })

  const VALUE = `stored ${Date.now()}`
  const ends = {
    // In the same task as the store: nothing of the page runs after it.
    'closing "main"': async (app) => app.run('main', `localStorage.setItem('quit-probe', args); window.close()`, VALUE),
    SIGTERM: async (app) => {
      await app.run('main', `localStorage.setItem('quit-probe', args)`, VALUE)
      process.kill(pidOf(app.profile), 'SIGTERM')
    },
  }
  for (const [how, end] of Object.entries(ends)) {
    test(`${how}: the value is there at the next start`, async () => {
      const profile = newProfile()
      const first = await startApp(profile, { DBUS_SESSION_BUS_ADDRESS: bus.address })
      try {
        await end(first).catch(() => undefined)  // the page may go before it answers
        assert.equal(await first.exitCode(30000), 0)
      } finally {
        await first.stop()
      }
      const second = await startApp(profile, { DBUS_SESSION_BUS_ADDRESS: bus.address })
      try {
        assert.deepEqual(await second.run('main', `return localStorage.getItem('quit-probe')`), { ok: true, value: VALUE })
      } finally {
        await second.stop()
      }
    })
  }
})

describe('a quit whose stop of capture takes a while', () => {
  let pulse, bus, copy
  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await startSessionBus()
    copy = programCopy([])
    // Ready at once, with a child left on its output: the helper's stop waits for that child's end.
    const helper = join(copy.dir, 'bin', 'quorix-system-audio-helper')
    writeFileSync(helper, '#!/bin/sh\nprintf \'{"event":"ready"}\\n\'\nsleep 8 &\nexec sleep 600\n')
    chmodSync(helper, 0o755)
  })
  after(async () => {
    await bus?.stop()
    await pulse?.stop()
    if (copy) rmSync(copy.dir, { recursive: true, force: true })
  })

  test('SIGTERM: the windows leave the screen at the request, long before the program has ended', async (t) => {
    const profile = profileFor(copy.program)
    const app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
    try {
      const windows = programWindows()
      assert.ok(anyShown(windows), 'the main window is shown')
      assert.deepEqual(await app.call('main', 'start_audio_capture', { channel: 'system' }), { ok: true, value: 'system 音频采集已启动' })
      const signalled = Date.now()
      process.kill(pidOf(profile), 'SIGTERM')
      await waitFor(() => !anyShown(windows), { timeout: 30000, interval: 50, what: 'the windows to leave the screen' })
      const hidden = Date.now() - signalled
      assert.equal(await app.exitCode(30000), 0, programOutput(profile).err.slice(-2000))
      const ended = Date.now() - signalled
      t.diagnostic(`windows gone ${hidden} ms after SIGTERM, the program ${ended} ms after it`)
      assert.ok(ended - hidden > 2000, `windows gone ${hidden} ms after SIGTERM, the program ${ended} ms after it`)
    } finally {
      await app.stop()
    }
  })
})
