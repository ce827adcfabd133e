import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readdirSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startApp, newLoggedProfile, programOutput, waitFor, sleep, root } from './harness.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'

const SYSTEM_ENTRY = 'macOS System Audio (ScreenCaptureKit)'
const LIBRARY_LINE = 'Using in-process macOS system audio library: '
const HELPER_FALLBACK = 'macOS in-process ScreenCaptureKit system audio failed, falling back to helper: '
const VIRTUAL_INPUT_FALLBACK = 'macOS ScreenCaptureKit system audio failed, falling back to virtual input: '

// Installs, in a window's page, a listener that keeps a summary of every audio event:
// [event, channel, sample count, sum of squares of the PCM samples].
const LISTEN = `
  window.__audio = []
  const ipc = window.__QUORIX_IPC__
  for (const event of ['audio_waveform', 'audio_pcm_base64']) await ipc.invoke('event.listen', { event })
  ipc.subscribe((name, p) => {
    if (name === 'audio_waveform') {
      window.__audio.push([name, p.channel, p.samples.length, 0, p.samples.every((v) => typeof v === 'number')])
    } else if (name === 'audio_pcm_base64') {
      const bytes = Uint8Array.from(atob(p.data), (c) => c.charCodeAt(0))
      const pcm = new Int16Array(bytes.buffer, 0, bytes.length >> 1)
      let sq = 0
      for (const v of pcm) sq += v * v
      window.__audio.push([name, p.channel, bytes.length % 2 ? -1 : pcm.length, sq, true])
    }
  })`

const events = async (app, label) => (await app.run(label, 'return window.__audio')).value

// The loudest PCM event of a channel, as a root mean square.
function loudest(list, channel) {
  let best = 0
  for (const [name, ch, n, sq] of list) {
    if (name === 'audio_pcm_base64' && ch === channel && n > 0) best = Math.max(best, Math.sqrt(sq / n))
  }
  return best
}

// On the input-stream paths each buffer gives a waveform and then a PCM event of as many samples;
// the library and helper paths give the PCM first and then 64 levels.
function checkPairs(list, channel, viaInputStream) {
  const own = list.filter(([, ch]) => ch === channel)
  assert.ok(own.length >= 4, `${channel}: ${own.length} events`)
  for (const e of own) assert.equal(e[4], true, `${channel}: a waveform value that is not a number`)
  for (let i = 0; i + 1 < own.length; i += 2) {
    const [first, second] = [own[i], own[i + 1]]
    if (viaInputStream) {
      assert.deepEqual([first[0], second[0]], ['audio_waveform', 'audio_pcm_base64'], `${channel} event ${i}`)
      assert.equal(first[2], second[2], `${channel} event ${i}: waveform and PCM of one buffer`)
    } else {
      assert.deepEqual([first[0], second[0]], ['audio_pcm_base64', 'audio_waveform'], `${channel} event ${i}`)
      assert.equal(second[2], 64, `${channel} event ${i}: 64 levels`)
    }
  }
}

describe('audio capture', () => {
  let pulse, app, profile, scratch, bus
  before(async () => {
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('blackhole', 'BlackHole 2ch', { rate: 44100 })] })
    scratch = mkdtempSync(join(tmpdir(), 'quorix-e2e-tmp-'))
    profile = newLoggedProfile()
    bus = await startSessionBus()
    app = await startApp(profile, { PULSE_SERVER: pulse.server, TMPDIR: scratch, DBUS_SESSION_BUS_ADDRESS: bus.address })
  })
  after(async () => {
    await app?.stop()
    await bus?.stop()
    await pulse?.stop()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  test('idle at start; channels other than mic and system are refused and change nothing', async () => {
    const idle = { mic_capturing: false, system_capturing: false }
    assert.deepEqual(await app.value('main', 'get_capture_status'), idle)
    for (const channel of ['Mic', 'mic ', '', 'System', 'speaker']) {
      for (const [label, cmd] of [['main', 'start_audio_capture'], ['subtitle', 'stop_audio_capture']]) {
        assert.deepEqual(await app.call(label, cmd, { channel }), { ok: false, value: `UNKNOWN_CHANNEL:${channel}` })
      }
    }
    const missing = await app.call('main', 'start_audio_capture', {})
    assert.equal(missing.ok, false)
    assert.match(missing.value, /missing required key channel/)
    assert.deepEqual(await app.value('subtitle', 'get_capture_status'), idle)
    assert.equal(await pulse.sourceOutputs(), '', 'no stream was opened')
  })

  test('the device list is the server\'s inputs in its order, the loopback one beside the fixed entry', async () => {
    for (const label of ['main', 'subtitle']) {
      assert.deepEqual(await app.value(label, 'get_audio_devices'), {
        microphones: ['Monitor of Speakers', 'Monitor of BlackHole 2ch'],
        system_audio: ['Monitor of BlackHole 2ch', SYSTEM_ENTRY],
      })
    }
  })

  test('the pages start and stop both channels and receive both events with their channel tags', async (t) => {
    for (const label of ['main', 'subtitle']) await app.run(label, LISTEN)
    const speech = await pulse.speak('Live subtitles from the speakers.')

    assert.deepEqual(await app.call('main', 'start_audio_capture', { channel: 'mic' }),
      { ok: true, value: 'mic 音频采集已启动' })
    assert.deepEqual(await app.call('subtitle', 'start_audio_capture', { channel: 'system' }),
      { ok: true, value: 'system 音频采集已启动' })
    // A start while capturing succeeds at once and opens nothing more.
    const outputs = (await pulse.sourceOutputs()).split('\n').length
    for (const channel of ['mic', 'system']) {
      assert.deepEqual(await app.call('subtitle', 'start_audio_capture', { channel }),
        { ok: true, value: `${channel} 音频采集已启动` })
    }
    assert.equal((await pulse.sourceOutputs()).split('\n').length, outputs)
    for (const label of ['main', 'subtitle']) {
      assert.deepEqual(await app.value(label, 'get_capture_status'), { mic_capturing: true, system_capturing: true })
    }

    // Which way the system channel took. A capture library that the build puts beside the program
    // is the first way; without it the chain goes on to the helper and then to the loopback device.
    const { out, err } = programOutput(profile)
    const via = err.includes(VIRTUAL_INPUT_FALLBACK) ? 'virtual input'
      : err.includes(HELPER_FALLBACK) ? 'helper'
        : out.includes(LIBRARY_LINE) ? 'library' : 'unknown'
    const beside = ['libquorix_system_audio.so', 'quorix-system-audio-helper']
      .filter((f) => existsSync(join(root, 'build/bin', f)))
    t.diagnostic(`system channel through the ${via}; beside the program: ${beside.join(', ') || 'nothing'}`)
    assert.equal(via, beside.includes('libquorix_system_audio.so') ? 'library' : 'virtual input', `${out}\n${err}`)
    assert.equal(outputs, 2, 'one stream for each channel')

    // Speech into the default sink reaches the microphone; into the loopback sink, the system channel.
    await Promise.all([pulse.play(speech), pulse.play(speech, 'blackhole')])
    for (const label of ['main', 'subtitle']) {
      await waitFor(async () => {
        const list = await events(app, label)
        return loudest(list, 'mic') > 300 && loudest(list, 'system') > 300
      }, { timeout: 10000, what: `speech in both channels' events in ${label}` })
    }

    assert.deepEqual(await app.call('subtitle', 'stop_audio_capture', { channel: 'mic' }),
      { ok: true, value: 'mic 音频采集已停止' })
    assert.deepEqual(await app.call('main', 'stop_audio_capture', { channel: 'system' }),
      { ok: true, value: 'system 音频采集已停止' })
    assert.deepEqual(await app.call('main', 'stop_audio_capture', { channel: 'system' }),
      { ok: true, value: 'system 音频采集已停止' }, 'a stop when idle resolves too')
    assert.deepEqual(await app.value('main', 'get_capture_status'), { mic_capturing: false, system_capturing: false })
    await waitFor(async () => (await pulse.sourceOutputs()) === '', { what: 'the streams to be released' })

    for (const label of ['main', 'subtitle']) {
      const list = await events(app, label)
      assert.ok(list.every(([, ch]) => ch === 'mic' || ch === 'system'), `${label}: channel tags`)
      checkPairs(list, 'mic', true)
      checkPairs(list, 'system', via === 'virtual input')
      for (const [name, , n] of list) assert.ok(n >= 0, `${label}: ${name} with an odd byte count`)
    }
    // The monitors keep producing silence: a stream still alive would keep sending events.
    const count = (await events(app, 'main')).length
    await sleep(300)
    assert.equal((await events(app, 'main')).length, count, 'no events after the stop')
    assert.deepEqual(readdirSync(scratch).filter((f) => f.endsWith('.py')), [], 'no capture script left behind')
  })
})
