// The program's own lifetime and its captures': quitting while capturing, capture sources that die
// (the helper killed, the sound server killed and started again), the pages' web process killed,
// children and temporary scripts after a quit, SIGTERM or SIGKILL, quit signals ignored at start, and
// storage folders the program cannot use.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync, openSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, basename } from 'node:path'
import { startApp, attachApp, finders, freePort, programOutput, waitFor, sleep, isRunning, program, childrenOf, pidOf, programCopy, profileFor, webProcessesOf, screenshots, stopAll } from './harness.mjs'
import { startService } from './localservice.mjs'
import { signInAndTranslate, START, TRANSLATING } from './translating.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'

const HELPER = 'quorix-system-audio-helper'

const isCapture = (child) => child.command.some((arg) => basename(arg) === HELPER || arg.endsWith('.py'))

async function startBoth(app) {
  for (const channel of ['mic', 'system']) {
    const r = await app.call('main', 'start_audio_capture', { channel })
    assert.deepEqual(r, { ok: true, value: `${channel} 音频采集已启动` }, `${channel}: ${JSON.stringify(r)}`)
  }
}

// Closing "main" from its own page; not awaited there, the window goes with the script.
async function closeMain(app) {
  await app.in('main')
  await app.driver.executeScript('setTimeout(() => window.close(), 50)')
}

// Sound on both channels all the time, so that both captures deliver while the test acts.
function playLoop(pulse, wav, device) {
  let on = true
  const done = (async () => {
    while (on) await pulse.play(wav, device).catch(() => sleep(200))
  })()
  return async () => {
    on = false
    await done
  }
}

describe('quitting while both channels capture', () => {
  let pulse, bus
  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await startSessionBus()
  })
  after(async () => {
    await bus?.stop()
    await pulse?.stop()
  })

  test('closing "main" ends the program with 0, ten times in a row', async (t) => {
    const speech = await pulse.speak('Closing the window while both channels are capturing.')
    const stopPlaying = [playLoop(pulse, speech, 'speakers'), playLoop(pulse, speech, 'microphone')]
    try {
      for (let round = 1; round <= 10; round++) {
        const profile = profileFor()
        const app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
        try {
          await app.run('main', `window.__events = 0
            const ipc = window.__QUORIX_IPC__
            for (const event of ['audio_pcm_base64', 'audio_waveform']) await ipc.invoke('event.listen', { event })
            ipc.subscribe((name) => { if (name.startsWith('audio_')) window.__events++ })`)
          await startBoth(app)
          await waitFor(async () => (await app.run('main', 'return window.__events')).value > 20,
            { what: 'audio events of both captures' })
          await closeMain(app)
          const code = await app.exitCode(30000)
          const { err } = programOutput(profile)
          assert.equal(code, 0, `round ${round}: exit ${code}\n${err.slice(-2000)}`)
        } finally {
          await app.stop()
        }
      }
      t.diagnostic('ten quits while capturing, each with exit status 0')
    } finally {
      await Promise.all(stopPlaying.map((s) => s()))
    }
  })
})

describe('capture sources that die while translating', () => {
  let pulse, bus, service, copy
  const chunks = async () => {
    const s = await service.control('GET', '/__control/socket')
    return { mic: s.mic.chunks, system: s.system.chunks }
  }
  // How long after `from` the channels' audio reaches the service again (more than a few chunks).
  const arrival = async (channels, from, timeout) => {
    const base = await chunks()
    await waitFor(async () => {
      const now = await chunks()
      return channels.every((c) => now[c] > base[c] + 3)
    }, { timeout, interval: 50, what: `audio of ${channels.join(' and ')} at the service` })
    return Date.now() - from
  }
  const translatingApp = async (profile) => {
    const app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
    await signInAndTranslate(app)
    await arrival(['mic', 'system'], Date.now(), 20000)
    return app
  }

  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await startSessionBus()
    service = await startService()
    copy = programCopy([HELPER])
  })
  after(async () => {
    await service?.stop()
    await bus?.stop()
    await pulse?.stop()
    if (copy) rmSync(copy.dir, { recursive: true, force: true })
  })

  test('the helper killed with SIGKILL: it is reaped and system audio reaches the service again within 3 s', async (t) => {
    const profile = profileFor(copy.program)
    const app = await translatingApp(profile)
    try {
      const pid = pidOf(profile)
      const [helper] = childrenOf(pid).filter(isCapture)
      assert.ok(helper, `a helper among ${JSON.stringify(childrenOf(pid))}`)
      const killed = Date.now()
      process.kill(helper.pid, 'SIGKILL')
      const took = await arrival(['system'], killed, 10000)
      assert.ok(took <= 3000, `system audio back after ${took} ms`)
      t.diagnostic(`system audio at the service again ${took} ms after the kill`)
      assert.ok(!childrenOf(pid).some((c) => c.pid === helper.pid), 'the dead helper is reaped, no zombie left')
      const [again] = childrenOf(pid).filter(isCapture)
      assert.ok(again && again.pid !== helper.pid, 'a new helper runs')
      assert.deepEqual(await app.value('main', 'get_capture_status'), { mic_capturing: true, system_capturing: true })
      assert.match(programOutput(profile).err, /system capture restart attempt 1 worked/)
    } finally {
      await app.stop()
    }
  })

  test('the sound server killed and started again: both channels reach the service within 5 s of its return', async (t) => {
    // The build's program: the system channel goes through the library here.
    const profile = profileFor()
    const app = await translatingApp(profile)
    try {
      await pulse.kill()
      await sleep(500)
      assert.deepEqual(await app.value('main', 'get_capture_status'), { mic_capturing: true, system_capturing: true },
        'the channels count as capturing while their sources are gone')
      await pulse.restart()
      const back = Date.now()
      const took = await arrival(['mic', 'system'], back, 15000)
      assert.ok(took <= 5000, `both channels back ${took} ms after the server`)
      t.diagnostic(`both channels at the service again ${took} ms after the server's return`)
      const { err } = programOutput(profile)
      assert.match(err, /mic capture ended by itself; starting it again/)
      assert.match(err, /system capture ended by itself; starting it again/)
    } finally {
      await app.stop()
    }
  })
})

describe('children and temporary scripts after the program ends', () => {
  let pulse, bus, copy, scratch
  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await startSessionBus()
    copy = programCopy([])  // the embedded script captures the system channel
    scratch = mkdtempSync(join(tmpdir(), 'quorix-e2e-tmp-'))
  })
  after(async () => {
    await bus?.stop()
    await pulse?.stop()
    for (const dir of [copy?.dir, scratch]) if (dir) rmSync(dir, { recursive: true, force: true })
  })

  const ends = {
    quit: async (app) => closeMain(app),
    SIGTERM: async (app) => process.kill(pidOf(app.profile), 'SIGTERM'),
    SIGINT: async (app) => process.kill(pidOf(app.profile), 'SIGINT'),
    SIGKILL: async (app) => process.kill(pidOf(app.profile), 'SIGKILL'),
  }
  for (const [how, end] of Object.entries(ends)) {
    test(`${how} while capturing: within 5 s no child of the program runs and no script is left`, async () => {
      const profile = profileFor(copy.program)
      const app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address, TMPDIR: scratch })
      try {
        await startBoth(app)
        const children = childrenOf(pidOf(profile))
        assert.ok(children.some(isCapture), `the capture script runs: ${JSON.stringify(children)}`)
        await end(app)
        await waitFor(() => children.every((c) => !isRunning(c.pid)), { timeout: 5000, interval: 50, what: 'its children to end' })
          .catch(() => undefined)
        assert.deepEqual(children.filter((c) => isRunning(c.pid)), [],
          `children still running 5 s after the end; the program said: ${programOutput(profile).err.slice(-3000)}`)
        await waitFor(() => !isRunning(pidOf(profile)), { timeout: 30000, what: 'the program to end' })
        assert.deepEqual(readdirSync(scratch).filter((f) => f.endsWith('.py')), [], 'no capture script left behind')
        if (how !== 'SIGKILL') assert.equal(await app.exitCode(10000), 0, programOutput(profile).err.slice(-2000))
      } finally {
        await app.stop()
      }
    })
  }
})

// Runs the program straight (no driver) and returns { code, err }.
function runProgram(argv, env) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'] })
    let err = ''
    child.stderr.on('data', (d) => (err += d))
    child.on('exit', (code, signal) => resolve({ code, signal, err }))
  })
}

describe('a storage folder the program cannot use', () => {
  let bus, dir
  before(async () => {
    bus = await startSessionBus()
    dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-storage-'))
  })
  after(async () => {
    await bus?.stop()
    if (dir) rmSync(dir, { recursive: true, force: true })
  })
  const envWith = (data) => ({ ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_DATA_HOME: data,
    XDG_CACHE_HOME: join(dir, 'cache'), XDG_CONFIG_HOME: join(dir, 'config') })

  test('one that cannot be created: exit 1 with one line that names it and says why', async () => {
    writeFileSync(join(dir, 'file'), '')
    const folder = join(dir, 'file', 'data', 'quorix-translator')
    const { code, signal, err } = await runProgram([program], envWith(join(dir, 'file', 'data')))
    assert.deepEqual([code, signal], [1, null], err)
    assert.ok(err.split('\n').includes(`quorix-translator: storage folder ${folder} cannot be created: Not a directory`), err)
  })

  test('one that is there but cannot be written: exit 1 with one line that names it and says why', async (t) => {
    const data = join(dir, 'data')
    const folder = join(data, 'quorix-translator')
    mkdirSync(folder, { recursive: true, mode: 0o700 })
    // A read-only mount over the folder, in a mount namespace of the program's own.
    const script = 'mount -t tmpfs -o ro,mode=0700 tmpfs "$1" && exec "$2"'
    const probe = await runProgram(['unshare', '-m', 'sh', '-c', 'mount -t tmpfs -o ro tmpfs "$1"', 'sh', folder], process.env)
    if (probe.code !== 0) {
      t.skip(`no private mount namespace here: ${probe.err.trim()}`)
      return
    }
    const { code, signal, err } = await runProgram(['unshare', '-m', 'sh', '-c', script, 'sh', folder, program], envWith(data))
    assert.deepEqual([code, signal], [1, null], err)
    assert.ok(err.split('\n').includes(`quorix-translator: storage folder ${folder} cannot be written: Read-only file system`), err)
  })
})

// The windows' web processes, found as children of the program this test started, once they have taken
// their pages on (the program's module is loaded in them: their start-up is over); none of `known`.
// One serves both windows, at start and after each restart of their pages.
const loaded = (c) => {
  try {
    return readFileSync(`/proc/${c.pid}/maps`, 'utf8').includes('libquorix_web_bridge.so')
  } catch {
    return false
  }
}
const webProcesses = (pid, known = new Set(), timeout = 20000) => waitFor(() => {
  const found = webProcessesOf(pid).filter((c) => isRunning(c.pid))
  const fresh = found.filter((c) => !known.has(c.pid))
  return fresh.length && found.every(loaded) ? fresh : null
}, { timeout, what: 'a web process' })
const theWebProcess = async (pid) => (await webProcesses(pid))[0]

const ENDED = /web process of the windows ended/g

// Runs the program straight, without the driver (whose session ends with the pages' process), with its
// standard error kept: { child, pid, err(), ended }.
function launch(env, argv = [program]) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'] })
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  return { child, pid: child.pid, err: () => err, ended }
}

describe('the program run straight: its web process and its quit signals', () => {
  let bus, dir, env
  before(async () => {
    bus = await startSessionBus()
    dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-web-'))
    env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'), XDG_CONFIG_HOME: join(dir, 'config') }
  })
  after(async () => {
    await bus?.stop()
    if (dir) rmSync(dir, { recursive: true, force: true })
  })

  // One whose program exits under it exits while its GL threads still run, and crashed now and then at
  // an ordinary quit: it ends with its pages, before the program.
  test('SIGTERM: the web process has ended when the program has', async () => {
    const run = launch(env)
    try {
      const web = await theWebProcess(run.pid)
      process.kill(run.pid, 'SIGTERM')
      assert.deepEqual(await run.ended, { code: 0, signal: null }, run.err())
      assert.equal(isRunning(web.pid), false, 'the web process outlived the program')
    } finally {
      if (isRunning(run.pid)) run.child.kill('SIGKILL')
    }
  })

  // nohup starts the program with SIGHUP ignored: a closed terminal must not end it.
  for (const nohup of [false, true]) {
    test(nohup ? 'SIGHUP ignored at start stays ignored' : 'SIGHUP ends the program with 0', async () => {
      const run = launch(env, nohup ? ['nohup', program] : [program])
      try {
        // Its signal handlers are in place before its windows' web process starts.
        await theWebProcess(run.pid)
        process.kill(run.pid, 'SIGHUP')
        if (nohup) {
          const early = await Promise.race([run.ended, sleep(3000).then(() => null)])
          assert.equal(early, null, `ended by SIGHUP: ${JSON.stringify(early)}\n${run.err()}`)
          process.kill(run.pid, 'SIGTERM')
        }
        assert.deepEqual(await run.ended, { code: 0, signal: null }, run.err())
      } finally {
        if (isRunning(run.pid)) run.child.kill('SIGKILL')
      }
    })
  }
})

// The program run straight with its inspector server on, so that a driver can attach to it, again after
// each end of its pages' web process (which ends the driver's session, not the program).
async function launchDriven(env) {
  const inspector = await freePort()
  const dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-driven-'))
  const profile = { dir, pidFile: join(dir, 'pid'), exitCodeFile: join(dir, 'exit-code'), stderrFile: join(dir, 'stderr.log') }
  const runEnv = { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), XDG_CONFIG_HOME: join(dir, 'config') }
  const started = Date.now()
  const child = spawn(program, ['--automation'], { env: runEnv, stdio: ['ignore', 'ignore', openSync(profile.stderrFile, 'w')] })
  writeFileSync(profile.pidFile, String(child.pid))
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  const run = { child, pid: child.pid, profile, ended, err: () => programOutput(profile).err, app: null }
  // A session of its own on the pages as they are now; the last one's driver goes.
  run.attach = async () => {
    run.app?.driverProcess.kill()
    run.app = await attachApp(profile, runEnv, inspector)
    return run.app
  }
  run.stop = async () => {
    run.app?.driverProcess.kill()
    if (isRunning(child.pid)) child.kill('SIGTERM')
    await Promise.race([ended, sleep(10000)])
    if (isRunning(child.pid)) child.kill('SIGKILL')
    rmSync(dir, { recursive: true, force: true })
  }
  // The program's own start on this machine, to its pages' process with the module loaded: what a
  // restart of the pages repeats, so it bounds one.
  await webProcesses(child.pid, new Set(), 120000)
  run.startMs = Date.now() - started
  return run
}

// Kills every web process of the program: one event that ends the pages of both windows.
function killPages(run) {
  const killed = webProcessesOf(run.pid).filter((c) => isRunning(c.pid))
  assert.ok(killed.length, 'a web process to kill')
  for (const c of killed) process.kill(c.pid, 'SIGKILL')
  return new Set(killed.map((c) => c.pid))
}

// Both windows show their pages again, served by one new web process (the two windows share it, as at
// start); within `bound` of the kill.
async function pagesBack(run, known, bound) {
  const fresh = await webProcesses(run.pid, known, bound)
    .catch(() => assert.fail(`no new web process within ${bound} ms\n${run.err()}`))
  const app = await run.attach()
  const { element } = finders(app)
  await element('main', '.start:not(.running)', START, 'the main page offering Start', bound)
  const subtitle = await app.run('subtitle', 'return [location.pathname, document.readyState, document.querySelector("#app").children.length]')
  assert.deepEqual(subtitle.value.slice(0, 2), ['/subtitle.html', 'complete'], JSON.stringify(subtitle))
  assert.ok(subtitle.value[2] > 0, 'the subtitle page is mounted')
  const running = webProcessesOf(run.pid).filter((c) => isRunning(c.pid)).map((c) => c.pid)
  assert.deepEqual(running, [fresh[0].pid], 'one new web process serves both windows')
  return app
}

describe('the pages when their web process ends', () => {
  let pulse, bus, service
  const env = () => ({ ...process.env, PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await startSessionBus()
    service = await startService()
  })
  after(() => stopAll(service, bus, pulse))
  const socketStats = () => service.control('GET', '/__control/socket')
  const audioArrives = async (what) => {
    const base = await socketStats()
    await waitFor(async () => {
      const now = await socketStats()
      return now.mic.chunks > base.mic.chunks + 3 && now.system.chunks > base.system.chunks + 3
    }, { timeout: 30000, interval: 100, what })
  }

  test('translating, twice: each end of the pages stops capture and the main window offers Start again', async (t) => {
    const run = await launchDriven(env())
    try {
      const bound = Math.max(3 * run.startMs, 15000)
      let app = await run.attach()
      await signInAndTranslate(app)
      await audioArrives('audio of both channels at the service')
      for (let kill = 1; kill <= 2; kill++) {
        const killed = Date.now()
        app = await pagesBack(run, killPages(run), bound)
        t.diagnostic(`kill ${kill}: both pages back after ${Date.now() - killed} ms (the program's own start: ${run.startMs} ms)`)
        const stats = await socketStats()
        assert.deepEqual([stats.mic.open, stats.system.open], [0, 0], 'no audio connection left open at the service')
        assert.deepEqual(await app.value('main', 'get_capture_status'), { mic_capturing: false, system_capturing: false })
        const { element } = finders(app)
        await (await element('main', '.start:not(.running)', START)).click()
        await element('main', '.start.running', TRANSLATING, 'the running label')
        await audioArrives(`audio of both channels at the service after restart ${kill}`)
      }
      assert.equal(run.err().match(ENDED)?.length, 2, run.err())
    } finally {
      await run.stop()
    }
  })

  test('two ends within a minute start both pages again; the third shows the error text in both windows', async (t) => {
    const run = await launchDriven(env())
    try {
      const bound = Math.max(3 * run.startMs, 15000)
      const known = new Set()
      await finders(await run.attach()).element('main', '.start', START, 'the main page')
      for (let kill = 1; kill <= 3; kill++) {
        for (const pid of killPages(run)) known.add(pid)
        if (kill < 3) {
          await pagesBack(run, known, bound)
          await waitFor(() => run.err().match(ENDED)?.length === kill, { timeout: bound, what: `line ${kill}` })
        }
      }
      await waitFor(() => /ended 3 times within a minute/.test(run.err()), { timeout: bound, what: 'the third end' })
      // Waiting for what must not happen: a page started again after the third end.
      await sleep(5000)
      assert.deepEqual(webProcessesOf(run.pid).filter((c) => isRunning(c.pid)), [], 'no page lives on behind the text')
      const err = run.err()
      assert.equal(err.match(ENDED)?.length, 3, err)
      assert.equal(err.match(/ended \(it crashed or was killed\); their pages start again/g)?.length, 2, err)
      // Neither window has a page left to drive.
      const app = await run.attach().catch(() => null)
      if (app) assert.deepEqual(await app.driver.getAllWindowHandles(), [], 'pages still shown')
      t.diagnostic(`error text: ${JSON.stringify(screenGrab('lifecycle-web-process-gone.png'))}`)
      // The new processes' module took over again: nothing was evaluated.
      assert.doesNotMatch(err, /deliveries are evaluated/)
      assert.ok(isRunning(run.pid))
      process.kill(run.pid, 'SIGTERM')
      assert.deepEqual(await run.ended, { code: 0, signal: null }, err)
    } finally {
      await run.stop()
    }
  })

  // The first load of both pages has not committed yet: the pages load their own addresses again.
  for (const delay of [0, 1500]) {
    test(`killed ${delay} ms after its module loaded, during the first load: both pages come back`, async () => {
      const run = await launchDriven(env())
      try {
        await sleep(delay)
        await pagesBack(run, killPages(run), Math.max(3 * run.startMs, 15000))
      } finally {
        await run.stop()
      }
    })
  }
})

// The screen through GDK into build/e2e-screenshots; what the windows show there is looked at by people.
function screenGrab(name) {
  mkdirSync(screenshots, { recursive: true })
  const script = `
import sys
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])`
  try {
    execFileSync('/usr/bin/python3', ['-c', script, join(screenshots, name)], { stdio: 'ignore' })
    return name
  } catch (error) {
    return `not taken: ${error.message}`
  }
}
