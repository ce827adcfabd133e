// The program's own lifetime and its captures': quitting while capturing, capture sources that die
// (the helper killed, the sound server killed and started again), children and temporary scripts
// after a quit, SIGTERM or SIGKILL, and storage folders the program cannot use.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, basename } from 'node:path'
import { By } from 'selenium-webdriver'
import { startApp, programOutput, waitFor, sleep, isRunning, program, stillThere, childrenOf, pidOf, programCopy, profileFor } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'

const HELPER = 'quorix-system-audio-helper'
const ACCOUNT = { account: '13800138000', password: 'quorix123' }
const START = /开始翻译|Start Translation/
const TRANSLATING = /翻译中\.\.\.|Translating\.\.\./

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

// Signs in with the demo account and starts translation from the main page.
async function startTranslating(app) {
  const find = async (css, text) => {
    await app.in('main')
    return stillThere(async () => {
      for (const el of await app.driver.findElements(By.css(css))) {
        if ((await el.isDisplayed()) && (!text || text.test(await el.getText()))) return el
      }
      return null
    })
  }
  const element = (css, text) => waitFor(() => find(css, text), { timeout: 20000, what: css })
  await (await element('.start', START)).click()
  await (await element('#login-username')).sendKeys(ACCOUNT.account)
  await (await element('#login-password')).sendKeys(ACCOUNT.password)
  await (await element('.login-mask .login-submit')).click()
  await waitFor(async () => !(await find('.login-mask')), { what: 'the sign-in to finish' })
  await (await element('.start', START)).click()
  await element('.start.running', TRANSLATING)
}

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
    await startTranslating(app)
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
        assert.deepEqual(children.filter((c) => isRunning(c.pid)), [], 'children still running 5 s after the end')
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
