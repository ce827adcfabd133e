import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { invoke, listen, type UnlistenFn } from '../bridge'
import { i18n } from '../i18n'
import type { SystemDevice } from '../types'
import { showToastIfReady } from '../utils/toast'

export const WAVEFORM_BARS = 64
export const MIC_TEST_FRAME_SAMPLES = 640
export const MIC_TEST_QUEUE_MAX = 16000
export const SILENCE_RMS = 0.018
export const NOISE_FLOOR = 0.08
export const RISE_RATE = 0.65
export const FALL_RATE = 0.28
export const DECAY_FACTOR = 0.75
export const DECAY_ZERO_THRESHOLD = 0.01
export const BAR_GAIN = 3

interface AudioDeviceList {
  system_audio?: unknown
}

interface CaptureStatus {
  mic_capturing?: unknown
  system_capturing?: unknown
}

interface WaveformPayload {
  channel?: unknown
  samples?: unknown
}

type Sample = number | null | undefined

export function toWaveformBars(samples: ArrayLike<Sample>): number[] {
  const n = samples.length
  const step = Math.max(1, Math.floor(n / WAVEFORM_BARS))
  const bars = new Array<number>(WAVEFORM_BARS)
  for (let i = 0; i < WAVEFORM_BARS; i++) {
    const start = i * step
    const end = Math.min(start + step, n)
    if (end <= start) {
      bars[i] = 0
      continue
    }
    let sum = 0
    for (let j = start; j < end; j++) {
      const v = samples[j]
      sum += typeof v === 'number' && Number.isFinite(v) ? Math.abs(v) : 0
    }
    bars[i] = Math.min(BAR_GAIN * (sum / (end - start)), 1)
  }
  return bars
}

function rootMeanSquare(block: ArrayLike<Sample>): number {
  if (block.length === 0) return 0
  let sum = 0
  for (let i = 0; i < block.length; i++) {
    const v = block[i]
    const x = typeof v === 'number' && Number.isFinite(v) ? v : 0
    sum += x * x
  }
  return Math.sqrt(sum / block.length)
}

// One drawn frame of the microphone test: decays in silence, else eases towards the block's bars
// (fast up, slow down) above the noise floor.
export function smoothWaveform(current: number[], block: ArrayLike<Sample>): number[] {
  if (rootMeanSquare(block) < SILENCE_RMS) {
    return current.map((c) => {
      const v = c * DECAY_FACTOR
      return v < DECAY_ZERO_THRESHOLD ? 0 : v
    })
  }
  const targets = toWaveformBars(block).map((v) => (v < NOISE_FLOOR ? 0 : (v - NOISE_FLOOR) / (1 - NOISE_FLOOR)))
  return targets.map((t, i) => {
    const c = current[i] ?? 0
    return c + (t - c) * (t > c ? RISE_RATE : FALL_RATE)
  })
}

const isMacPlatform = typeof navigator !== 'undefined' && /mac/i.test(navigator.platform || '')

function zeros(): number[] {
  return new Array<number>(WAVEFORM_BARS).fill(0)
}

const requestFrame = (cb: FrameRequestCallback): number =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(cb) : (setTimeout(() => cb(Date.now()), 16) as unknown as number)
const cancelFrame = (handle: number): void =>
  typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(handle) : clearTimeout(handle)

export const useAudioStore = defineStore('audio', () => {
  // The queue, the frame handle and the listener are plain values: only the refs are state.
  const systemDevices = ref<SystemDevice[]>([])
  const micCapturing = ref(false)
  const systemCapturing = ref(false)
  const micWaveform = ref<number[]>(zeros())
  const isTranslating = ref(false)
  const isMicTesting = ref(false)

  let pendingLoad: Promise<void> | null = null
  let testQueue: Sample[] = []
  let frameHandle: number | null = null
  let unlistenWaveform: UnlistenFn | null = null
  // Counts the ends of a subscription (a stop, translation beginning): one that resolves after an end
  // belongs to no listening store.
  let generation = 0
  let started = false
  let macPlatform = isMacPlatform

  function clearTestQueue(): void {
    testQueue = []
    if (frameHandle !== null) cancelFrame(frameHandle)
    frameHandle = null
  }

  function drawTestFrame(): void {
    frameHandle = null
    if (!micCapturing.value || isTranslating.value || !isMicTesting.value) {
      clearTestQueue()
      return
    }
    const block = testQueue.splice(0, MIC_TEST_FRAME_SAMPLES)
    if (block.length > 0) micWaveform.value = smoothWaveform(micWaveform.value, block)
    if (testQueue.length > 0) frameHandle = requestFrame(drawTestFrame)
  }

  function enqueueTestSamples(samples: Sample[]): void {
    for (const s of samples) testQueue.push(s)
    if (testQueue.length > MIC_TEST_QUEUE_MAX) testQueue = testQueue.slice(testQueue.length - MIC_TEST_QUEUE_MAX)
    if (frameHandle === null) frameHandle = requestFrame(drawTestFrame)
  }

  function handleWaveform(payload: WaveformPayload | null | undefined): void {
    if (!payload || payload.channel !== 'mic' || !Array.isArray(payload.samples)) return
    if (isTranslating.value) return
    const samples = payload.samples as Sample[]
    if (macPlatform && isMicTesting.value) enqueueTestSamples(samples)
    else micWaveform.value = toWaveformBars(samples)
  }

  function loadDevices(): Promise<void> {
    if (pendingLoad) return pendingLoad
    pendingLoad = (async () => {
      try {
        const list = await invoke<AudioDeviceList>('get_audio_devices')
        // A reply of another shape is a failed load, not an empty list of devices.
        const names: unknown = list !== null && typeof list === 'object' ? list.system_audio : undefined
        if (!Array.isArray(names) || !names.every((n) => typeof n === 'string')) {
          throw new Error(`get_audio_devices answered ${JSON.stringify(list) ?? String(list)}`)
        }
        systemDevices.value = names.map((name, i) => ({ id: `system_${i}`, name }))
      } catch (error) {
        showToastIfReady(i18n.global.t('audio.loadDevicesFailed'))
        console.error('加载音频设备失败:', error)
      } finally {
        pendingLoad = null
      }
    })()
    return pendingLoad
  }

  // Sends the start or stop command unless the flag already says so; the flag follows the answer.
  async function switchChannel(
    command: 'start_audio_capture' | 'stop_audio_capture',
    channel: 'mic' | 'system',
    flag: typeof micCapturing,
    failure: string,
  ): Promise<void> {
    const capturing = command === 'start_audio_capture'
    if (flag.value === capturing) return
    try {
      await invoke(command, { channel })
      flag.value = capturing
    } catch (error) {
      console.error(failure, error)
      throw error
    }
  }

  const startMicCapture = () => switchChannel('start_audio_capture', 'mic', micCapturing, '启动麦克风采集失败:')
  const startSystemCapture = () => switchChannel('start_audio_capture', 'system', systemCapturing, '启动系统音频采集失败:')
  const stopSystemCapture = () => switchChannel('stop_audio_capture', 'system', systemCapturing, '停止系统音频采集失败:')
  async function stopMicCapture(): Promise<void> {
    const wasCapturing = micCapturing.value
    await switchChannel('stop_audio_capture', 'mic', micCapturing, '停止麦克风采集失败:')
    if (wasCapturing) {
      clearTestQueue()
      micWaveform.value = zeros()
    }
  }

  async function getStatus(): Promise<void> {
    try {
      const status = await invoke<CaptureStatus>('get_capture_status')
      micCapturing.value = status?.mic_capturing === true
      systemCapturing.value = status?.system_capturing === true
    } catch (error) {
      console.error('获取采集状态失败:', error)
    }
  }

  // Subscribes to the waveform; a subscription that resolves after a stop, after translation began or
  // beside one already kept is ended at once.
  async function subscribeWaveform(): Promise<void> {
    const generationAtStart = generation
    const unlisten = await listen<WaveformPayload>('audio_waveform', (e) => handleWaveform(e.payload)).catch((error) => {
      console.error('audio_waveform subscription failed:', error)
      return null
    })
    if (!unlisten) return
    if (generation !== generationAtStart || unlistenWaveform !== null) unlisten()
    else unlistenWaveform = unlisten
  }

  function unsubscribeWaveform(): void {
    generation++
    unlistenWaveform?.()
    unlistenWaveform = null
  }

  // While translation runs the waveform is ignored, so the page does not take it at all: each
  // microphone batch would otherwise cross into the page for nothing.
  watch(
    isTranslating,
    (translating) => {
      if (!started) return
      if (translating) unsubscribeWaveform()
      else if (unlistenWaveform === null) void subscribeWaveform()
    },
    { flush: 'sync' },
  )

  // Tied to the root component: called once it has been mounted.
  async function start(): Promise<void> {
    const generationAtStart = generation
    started = true
    await loadDevices()
    await getStatus()
    // Stopped meanwhile, or translating: the watcher subscribes once translation ends.
    if (generation !== generationAtStart || isTranslating.value) return
    await subscribeWaveform()
  }

  function stop(): void {
    started = false
    if (micCapturing.value) void stopMicCapture().catch(() => undefined)
    if (systemCapturing.value) void stopSystemCapture().catch(() => undefined)
    unsubscribeWaveform()
    clearTestQueue()
  }

  // Tests only: pretend to run on another platform.
  function setMacPlatformForTests(value: boolean): void {
    macPlatform = value
  }

  return {
    systemDevices,
    micCapturing,
    systemCapturing,
    micWaveform,
    isTranslating,
    isMicTesting,
    loadDevices,
    startMicCapture,
    stopMicCapture,
    startSystemCapture,
    stopSystemCapture,
    getStatus,
    start,
    stop,
    handleWaveform,
    setMacPlatformForTests,
  }
})
