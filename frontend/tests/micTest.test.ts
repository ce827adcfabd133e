import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fake, proxyReply } from './fakeBridge'
import { keep, page, setUpPage, tearDownPage, unmount } from './pageSetup'
import DeviceInfoCard from '../src/components/DeviceInfoCard.vue'
import MicrophoneTestCard from '../src/components/MicrophoneTestCard.vue'
import { i18n, setUiLocale } from '../src/i18n'
import { useAudioStore } from '../src/stores/audio'
import { useUserInfoStore } from '../src/stores/userInfo'
import MainPage from '../src/views/MainPage.vue'

const { toasts } = page

function captureCommands(startReply: () => unknown = () => 'mic 音频采集已启动') {
  fake.on('start_audio_capture', startReply)
  fake.on('stop_audio_capture', () => 'mic 音频采集已停止')
}

async function mountCard() {
  const wrapper = keep(mount(MicrophoneTestCard, { global: { plugins: [i18n] } }))
  await flushPromises()
  return wrapper
}

const heights = (w: VueWrapper) => w.findAll('.meter-bar').map((b) => (b.element as HTMLElement).style.height)
const cover = (w: VueWrapper) => (w.find('.meter-cover').exists() ? w.find('.meter-cover').text() : null)
const button = (w: VueWrapper) => w.find('.mic-button')

async function click(w: VueWrapper) {
  await button(w).trigger('click')
  await flushPromises()
}

beforeEach(() => setUpPage({ locale: 'zh-CN' }))
afterEach(tearDownPage)

describe('microphone test card: what it shows', () => {
  it('idle: title, description, start label, cover and 64 flat bars', async () => {
    const w = await mountCard()
    expect(w.find('.card-title').text()).toBe('麦克风测试')
    expect(w.find('.mic-desc').text()).not.toBe('')
    expect(button(w).text()).toBe('开始测试')
    expect(button(w).classes()).not.toContain('is-active')
    expect(cover(w)).toBe('点击开始测试')
    expect(heights(w)).toEqual(new Array(64).fill('4px'))
  })

  it.each([
    [0, '4px'],
    [0.01, '4px'],
    [0.5, '80px'],
    [1, '160px'],
  ])('while testing a value of %d draws a %s bar', async (value, height) => {
    captureCommands()
    const w = await mountCard()
    await click(w)
    const audio = useAudioStore()
    audio.micWaveform = new Array(64).fill(0).map((_, i) => (i === 7 ? value : 0))
    await nextTick()
    expect(heights(w)[7]).toBe(height)
    expect(heights(w)[8]).toBe('4px')
  })

  it('the bars follow the microphone events', async () => {
    captureCommands()
    const w = await mountCard()
    await click(w)
    useAudioStore().handleWaveform({ channel: 'mic', samples: new Array(64).fill(0.1) })
    await nextTick()
    // 3 × 0.1 of 160 px.
    expect(heights(w).every((h) => Math.abs(parseFloat(h) - 48) < 1e-9)).toBe(true)
    expect(cover(w)).toBeNull()
  })

  it('while translating: button disabled, cover "translation active", flat bars although the store has levels', async () => {
    const w = await mountCard()
    const audio = useAudioStore()
    audio.isTranslating = true
    audio.isMicTesting = true
    audio.micWaveform = new Array(64).fill(0.8)
    await nextTick()
    expect(button(w).attributes('disabled')).toBeDefined()
    expect(cover(w)).toBe('翻译进行中，暂不可测试')
    expect(heights(w)).toEqual(new Array(64).fill('4px'))
  })
})

describe('microphone test card: the button', () => {
  it('starts and stops the mic channel; label, active look and cover follow', async () => {
    captureCommands()
    const w = await mountCard()
    const audio = useAudioStore()
    await click(w)
    expect(fake.callsOf('start_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(audio.isMicTesting).toBe(true)
    expect(button(w).text()).toBe('停止测试')
    expect(button(w).classes()).toContain('is-active')
    expect(cover(w)).toBeNull()

    await click(w)
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(audio.isMicTesting).toBe(false)
    expect(button(w).text()).toBe('开始测试')
    expect(cover(w)).toBe('点击开始测试')
  })

  it('a refused start logs, shows the mapped message and returns to idle', async () => {
    captureCommands(() => Promise.reject('MIC_DEVICE_NOT_FOUND: no input'))
    const w = await mountCard()
    await click(w)
    expect(toasts).toEqual(['未找到麦克风设备'])
    expect(console.error).toHaveBeenCalledWith('麦克风测试失败', 'MIC_DEVICE_NOT_FOUND: no input')
    expect(useAudioStore().isMicTesting).toBe(false)
    expect(cover(w)).toBe('点击开始测试')
  })

  it('a refused stop shows the message and the card shows idle', async () => {
    captureCommands()
    const w = await mountCard()
    await click(w)
    fake.on('stop_audio_capture', () => Promise.reject('AUDIO_DEVICE_BUSY'))
    await click(w)
    expect(toasts).toEqual(['AUDIO_DEVICE_BUSY'])
    const audio = useAudioStore()
    expect([audio.isMicTesting, audio.micCapturing]).toEqual([false, true])
    expect(button(w).text()).toBe('开始测试')
  })

  it('a disabled button during translation starts nothing', async () => {
    captureCommands()
    const w = await mountCard()
    useAudioStore().isTranslating = true
    await nextTick()
    await click(w)
    ;(button(w).element as HTMLButtonElement).click()
    await flushPromises()
    expect(fake.callsOf('start_audio_capture')).toEqual([])
    expect(useAudioStore().isMicTesting).toBe(false)
  })
})

describe('microphone test card: unmount', () => {
  it('a running test is stopped', async () => {
    captureCommands()
    const w = await mountCard()
    await click(w)
    unmount(w)
    await flushPromises()
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(useAudioStore().isMicTesting).toBe(false)
  })

  it('a start still pending at unmount stops the capture once it answers and does not count as a test', async () => {
    let answer: (v: unknown) => void = () => undefined
    captureCommands(() => new Promise((r) => (answer = r)))
    const w = await mountCard()
    await button(w).trigger('click')
    unmount(w)
    answer('mic 音频采集已启动')
    await flushPromises()
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(useAudioStore().isMicTesting).toBe(false)
  })
})

describe('microphone test card: a sign-out', () => {
  it('while the start is pending: the start is undone once it answers, its microphone stopped once', async () => {
    let answer: (v: unknown) => void = () => undefined
    captureCommands(() => new Promise((r) => (answer = r)))
    const user = useUserInfoStore()
    user.setAuthToken({ token: 'tok' })
    const w = await mountCard()
    await button(w).trigger('click')
    user.clearUserInfo()
    await flushPromises()
    answer('mic 音频采集已启动')
    await flushPromises()
    const audio = useAudioStore()
    expect(audio.isMicTesting).toBe(false)
    expect(button(w).text()).toBe('开始测试')
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(audio.micCapturing).toBe(false)
  })
})

describe('microphone test card: a late stop and translation', () => {
  // The test's start answers after the card went away; meanwhile translation (the page's flow) starts.
  async function abandonedStart() {
    const answers: ((v: unknown) => void)[] = []
    captureCommands(() => new Promise((r) => answers.push(r)))
    const w = await mountCard()
    await button(w).trigger('click')
    unmount(w)
    return answers
  }

  it('translation holding the microphone before the answer: no late stop', async () => {
    const answers = await abandonedStart()
    const audio = useAudioStore()
    audio.isTranslating = true
    const translationStart = audio.startMicCapture()
    for (const answer of answers.splice(0)) answer('mic 音频采集已启动')
    await translationStart
    await flushPromises()
    expect(fake.callsOf('start_audio_capture')).toHaveLength(2)
    expect(fake.callsOf('stop_audio_capture')).toEqual([])
    expect(audio.micCapturing).toBe(true)
  })

  it('translation taking the microphone while the late stop is on its way: started again', async () => {
    const answers = await abandonedStart()
    let stopped: (v: unknown) => void = () => undefined
    fake.on('stop_audio_capture', () => new Promise((r) => (stopped = r)))
    answers[0]('mic 音频采集已启动')
    await flushPromises()
    expect(fake.callsOf('stop_audio_capture')).toHaveLength(1)
    const audio = useAudioStore()
    audio.isTranslating = true // translation found the microphone running and kept it
    stopped('mic 音频采集已停止')
    await flushPromises()
    answers[1]?.('mic 音频采集已启动')
    await flushPromises()
    expect(fake.callsOf('start_audio_capture')).toHaveLength(2)
    expect(audio.micCapturing).toBe(true)
  })

  it('a late stop that fails is logged', async () => {
    const answers = await abandonedStart()
    fake.on('stop_audio_capture', () => Promise.reject('AUDIO_DEVICE_BUSY'))
    answers[0]('mic 音频采集已启动')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('Late stop of an abandoned microphone test failed:', 'AUDIO_DEVICE_BUSY')
  })
})

describe('microphone test card on the main page', () => {
  async function mountSignedIn() {
    const me = { nickname: 'n', id: '1', acc: 'a', mailAddr: '', headImgUrl: '', regType: 1, state: 1 }
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: me } }))
    captureCommands()
    useUserInfoStore().setAuthToken({ token: 'tok' })
    useAudioStore().systemDevices = [{ id: 'system_0', name: 'System' }]
    const wrapper = keep(mount(MainPage, { global: { plugins: [i18n] }, attachTo: document.body }))
    await flushPromises()
    return wrapper
  }

  it('a running test dims the start button', async () => {
    const page = await mountSignedIn()
    expect(page.find('.start').classes()).not.toContain('dimmed')
    await page.find('.mic-button').trigger('click')
    await flushPromises()
    expect(page.find('.start').classes()).toContain('dimmed')
  })

  it('leaving for the accessory page stops the capture', async () => {
    const page = await mountSignedIn()
    await page.find('.mic-button').trigger('click')
    await flushPromises()
    expect(useAudioStore().isMicTesting).toBe(true)
    await page.findComponent(DeviceInfoCard).trigger('click')
    await vi.waitFor(() => expect(page.find('.mic-card').exists()).toBe(false))
    await flushPromises()
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }])
    expect(useAudioStore().isMicTesting).toBe(false)
  })
})
