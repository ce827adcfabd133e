import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from './fakeBridge'
import { page, setUpPage, tearDownPage } from './pageSetup'
import { smoothWaveform, toWaveformBars, useAudioStore } from '../src/stores/audio'

const { toasts } = page
let frames: FrameRequestCallback[] = []

function runFrame(): void {
  const pending = frames
  frames = []
  for (const cb of pending) cb(0)
}

beforeEach(() => {
  setUpPage()
  frames = []
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
  vi.stubGlobal('cancelAnimationFrame', () => (frames = []))
})
afterEach(() => {
  vi.unstubAllGlobals()
  tearDownPage()
})

describe('toWaveformBars', () => {
  it('100 samples: one sample a bar, the rest not looked at', () => {
    const samples = Array.from({ length: 100 }, (_, i) => (i % 2 ? -1 : 1) * (i / 400))
    const bars = toWaveformBars(samples)
    expect(bars).toHaveLength(64)
    bars.forEach((b, i) => expect(b).toBeCloseTo(Math.min(3 * Math.abs(samples[i]), 1), 10))
  })

  it('fewer than 64 samples leave the rest at 0; null counts as 0; gain is capped at 1', () => {
    const bars = toWaveformBars([0.5, null, -0.1])
    expect(bars.slice(0, 3).map((b) => +b.toFixed(6))).toEqual([1, 0, 0.3])
    expect(bars.slice(3).every((b) => b === 0)).toBe(true)
  })

  it('averages the slice of each bar', () => {
    const samples = new Array(128).fill(0).map((_, i) => (i % 2 ? 0.1 : 0))
    expect(toWaveformBars(samples).every((b) => Math.abs(b - 0.15) < 1e-12)).toBe(true)
  })
})

describe('smoothing', () => {
  it('640 samples of 0.5 lift a bar at 0 to 0.65 in one frame', () => {
    const result = smoothWaveform(new Array(64).fill(0), new Array(640).fill(0.5))
    result.forEach((v) => expect(v).toBeCloseTo(0.65, 10))
  })

  it('a quiet block decays the bars and zeroes the small ones', () => {
    const current = new Array(64).fill(0.5)
    current[3] = 0.012
    const result = smoothWaveform(current, new Array(640).fill(0.01))
    expect(result[0]).toBeCloseTo(0.375, 10)
    expect(result[3]).toBe(0)
  })

  it('falls towards a lower target at the slower rate', () => {
    const result = smoothWaveform(new Array(64).fill(1), new Array(640).fill(0.1))
    const target = (0.3 - 0.08) / 0.92
    expect(result[0]).toBeCloseTo(1 + (target - 1) * 0.28, 10)
  })
})

describe('audio store', () => {
  it('routes mic events: ignored while translating, queued on Mac while testing, drawn directly elsewhere', async () => {
    const audio = useAudioStore()
    audio.setMacPlatformForTests(false)
    audio.isMicTesting = true
    audio.handleWaveform({ channel: 'mic', samples: new Array(64).fill(0.2) })
    expect(audio.micWaveform[0]).toBeCloseTo(0.6, 10)
    audio.handleWaveform({ channel: 'system', samples: new Array(64).fill(0.9) })
    expect(audio.micWaveform[0]).toBeCloseTo(0.6, 10)
    audio.isTranslating = true
    audio.handleWaveform({ channel: 'mic', samples: new Array(64).fill(0.05) })
    expect(audio.micWaveform[0]).toBeCloseTo(0.6, 10)
  })

  it('the Mac test queue keeps the newest 16,000 samples and draws 640 a frame', async () => {
    fake.on('start_audio_capture', () => 'mic 音频采集已启动')
    const audio = useAudioStore()
    audio.setMacPlatformForTests(true)
    await audio.startMicCapture()
    audio.isMicTesting = true
    // The oldest 4,000 are loud enough to saturate a bar, the newest 16,000 are not.
    const samples = Array.from({ length: 20000 }, (_, i) => (i < 4000 ? 0.9 : 0.1))
    audio.handleWaveform({ channel: 'mic', samples })
    expect(frames).toHaveLength(1)
    runFrame()
    // The 0.9 samples were dropped: the first block is all 0.1, a bar of 0.3 above the noise floor.
    expect(audio.micWaveform[0]).toBeCloseTo(((0.3 - 0.08) / 0.92) * 0.65, 10)
    let drawn = 1
    while (frames.length) {
      runFrame()
      drawn++
    }
    expect(drawn).toBe(16000 / 640)
  })

  it('starts and stops a channel once, flags follow the answers, failures reject after their log line', async () => {
    fake.on('start_audio_capture', () => 'ok').on('stop_audio_capture', () => null)
    const audio = useAudioStore()
    await audio.startMicCapture()
    await audio.startMicCapture()
    expect(fake.callsOf('start_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(audio.micCapturing).toBe(true)
    audio.micWaveform = new Array(64).fill(0.4)
    await audio.stopMicCapture()
    expect(audio.micCapturing).toBe(false)
    expect(audio.micWaveform.every((v) => v === 0)).toBe(true)

    fake.on('start_audio_capture', () => {
      throw 'PERMISSION_DENIED: no'
    })
    await expect(audio.startSystemCapture()).rejects.toBe('PERMISSION_DENIED: no')
    expect(audio.systemCapturing).toBe(false)
    expect(console.error).toHaveBeenCalledWith('启动系统音频采集失败:', 'PERMISSION_DENIED: no')
  })

  it('loads devices once while pending; a failure toasts and keeps the list', async () => {
    let answer: (v: unknown) => void = () => undefined
    fake.on('get_audio_devices', () => new Promise((r) => (answer = r)))
    const audio = useAudioStore()
    const a = audio.loadDevices()
    const b = audio.loadDevices()
    answer({ microphones: [], system_audio: ['System Audio', 'Monitor of X'] })
    await Promise.all([a, b])
    expect(fake.callsOf('get_audio_devices')).toHaveLength(1)
    expect(audio.systemDevices).toEqual([
      { id: 'system_0', name: 'System Audio' },
      { id: 'system_1', name: 'Monitor of X' },
    ])
    fake.on('get_audio_devices', () => {
      throw 'no server'
    })
    await audio.loadDevices()
    expect(toasts).toEqual(['加载音频设备失败'])
    expect(audio.systemDevices).toHaveLength(2)
  })

  it.each([
    ['null', null],
    ['a text', 'System Audio'],
    ['no system_audio list', { microphones: ['Mic'] }],
    ['system_audio of another type', { system_audio: 'System Audio' }],
    ['names that are not texts', { system_audio: ['System Audio', 7] }],
  ])('a device reply of the wrong shape (%s) is a failed load', async (_name, reply) => {
    fake.on('get_audio_devices', () => ({ system_audio: ['System Audio'] }))
    const audio = useAudioStore()
    await audio.loadDevices()
    fake.on('get_audio_devices', () => reply)
    await audio.loadDevices()
    expect(toasts).toEqual(['加载音频设备失败'])
    expect(audio.systemDevices).toEqual([{ id: 'system_0', name: 'System Audio' }])
    expect(console.error).toHaveBeenCalledWith('加载音频设备失败:', expect.anything())
  })

  it('a stop before the subscription has resolved still ends it; a second start keeps one listener', async () => {
    let subscribed: (v: unknown) => void = () => undefined
    fake
      .on('get_audio_devices', () => ({ system_audio: ['System Audio'] }))
      .on('get_capture_status', () => ({ mic_capturing: false, system_capturing: false }))
    const listenFake = fake.invoke.bind(fake)
    vi.spyOn(fake, 'invoke').mockImplementation(async (cmd, args) => {
      if (cmd === 'event.listen') {
        const result = listenFake(cmd, args)
        await new Promise((r) => (subscribed = r))
        return result
      }
      return listenFake(cmd, args)
    })
    const audio = useAudioStore()
    audio.setMacPlatformForTests(false)
    const first = audio.start()
    await vi.waitFor(() => expect(fake.callsOf('event.listen')).toHaveLength(1))
    audio.stop()
    subscribed(null)
    await first
    expect(fake.callsOf('event.unlisten')).toHaveLength(1)
    fake.fire('audio_waveform', { channel: 'mic', samples: new Array(64).fill(0.2) })
    expect(audio.micWaveform.every((v) => v === 0)).toBe(true)

    const second = audio.start()
    await vi.waitFor(() => expect(fake.callsOf('event.listen')).toHaveLength(2))
    subscribed(null)
    await second
    const third = audio.start()
    await vi.waitFor(() => expect(fake.callsOf('event.listen')).toHaveLength(3))
    subscribed(null)
    await third
    expect(fake.callsOf('event.unlisten')).toHaveLength(2)
    fake.fire('audio_waveform', { channel: 'mic', samples: new Array(64).fill(0.2) })
    expect(audio.micWaveform[0]).toBeCloseTo(0.6, 10)
    audio.stop()
    expect(fake.callsOf('event.unlisten')).toHaveLength(3)
  })

  it('does not take the waveform while translating and takes it again once translation ends', async () => {
    fake
      .on('get_audio_devices', () => ({ system_audio: ['System Audio'] }))
      .on('get_capture_status', () => ({ mic_capturing: false, system_capturing: false }))
    const audio = useAudioStore()
    audio.setMacPlatformForTests(false)
    await audio.start()
    expect(fake.callsOf('event.listen')).toHaveLength(1)
    audio.isTranslating = true
    expect(fake.callsOf('event.unlisten')).toHaveLength(1)
    audio.isTranslating = false
    await vi.waitFor(() => {
      fake.fire('audio_waveform', { channel: 'mic', samples: new Array(64).fill(0.2) })
      expect(audio.micWaveform[0]).toBeCloseTo(0.6, 10)
    })
    expect(fake.callsOf('event.listen')).toHaveLength(2)

    // Translation begins again before the new subscription has resolved: it is ended, none is kept.
    let subscribed: (v: unknown) => void = () => undefined
    const plain = fake.invoke.bind(fake)
    vi.spyOn(fake, 'invoke').mockImplementation(async (cmd, args) => {
      const result = plain(cmd, args)
      if (cmd === 'event.listen') await new Promise((r) => (subscribed = r))
      return result
    })
    audio.isTranslating = true
    audio.isTranslating = false
    await vi.waitFor(() => expect(fake.callsOf('event.listen')).toHaveLength(3))
    audio.isTranslating = true
    subscribed(null)
    await vi.waitFor(() => expect(fake.callsOf('event.unlisten')).toHaveLength(3))
    audio.micWaveform = new Array(64).fill(0)
    fake.fire('audio_waveform', { channel: 'mic', samples: new Array(64).fill(0.2) })
    expect(audio.micWaveform[0]).toBe(0)
    audio.stop()
    audio.isTranslating = false
    expect(fake.callsOf('event.listen')).toHaveLength(3)
  })

  it('start reads the status and subscribes; stop ends both captures and the subscription', async () => {
    fake
      .on('get_audio_devices', () => ({ system_audio: ['System Audio'] }))
      .on('get_capture_status', () => ({ mic_capturing: true, system_capturing: true }))
      .on('stop_audio_capture', () => null)
    const audio = useAudioStore()
    await audio.start()
    expect([audio.micCapturing, audio.systemCapturing]).toEqual([true, true])
    expect(fake.callsOf('event.listen')).toEqual([{ event: 'audio_waveform' }])
    audio.stop()
    await Promise.resolve()
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }, { channel: 'system' }])
    expect(fake.callsOf('event.unlisten')).toHaveLength(1)
  })
})
