import { mount, type VueWrapper } from '@vue/test-utils'
import type { Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fake } from './fakeBridge'
import { captureCommands as commands, FAILED_REQUEST, fakes, flush, type FakeSocket } from './mainPageFakes'
import { keep, setUpMainPage, tearDownPage, unmount } from './pageSetup'
import { i18n } from '../src/i18n'
import { useAudioStore } from '../src/stores/audio'
import { useBluetoothStore } from '../src/stores/bluetooth'
import { useUserInfoStore } from '../src/stores/userInfo'
import MainPage from '../src/views/MainPage.vue'
import type { TranslationFlow } from '../src/composables/useTranslationFlow'

vi.mock('../src/socket/translationSocket', async () => (await import('./mainPageFakes')).fakeSocketModule)
vi.mock('../src/api/endpoints', async () => (await import('./mainPageFakes')).fakeEndpoints)

let pinia: Pinia
let wrapper: VueWrapper | null = null
let currentFlow: TranslationFlow | null = null

async function mountPage(options: { signedIn?: boolean; devices?: boolean } = {}) {
  const user = useUserInfoStore()
  if (options.signedIn ?? true) user.setAuthToken({ token: 'tok' })
  const audio = useAudioStore()
  if (options.devices ?? true) audio.systemDevices = [{ id: 'system_0', name: 'System Audio' }]
  wrapper = keep(mount(MainPage, { global: { plugins: [pinia, i18n] }, attachTo: document.body }))
  await flush()
  const flow = (wrapper.vm as unknown as { flow: TranslationFlow }).flow
  currentFlow = flow
  const [mic, system] = fakes.sockets.slice(-2) as [FakeSocket, FakeSocket]
  return { wrapper, flow, user, audio, mic, system }
}

const startArea = () => document.querySelector('.start-area button')!.textContent!.trim()
// Clicks the start button and waits until that click has run its course.
const clickStart = async () => {
  document.querySelector<HTMLButtonElement>('.start-area button')!.click()
  await vi.waitFor(() => expect(currentFlow!.isStarting.value).toBe(false), { timeout: 10000 })
  await flush()
}
const pcm = (channel: unknown, data: unknown) => fake.fire('audio_pcm_base64', { channel, data })
const playState = () => fake.emitted('subtitle_play_state_sync').map((p) => (p as { playing: boolean }).playing)

beforeEach(() => {
  pinia = setUpMainPage()
})
afterEach(tearDownPage)

describe('click guard', () => {
  it('signed out: a click on the language card opens the sign-in dialog and never reaches the card', async () => {
    fakes.currentUser = vi.fn(async () => ({ nickname: 'Ann' }))
    const { user } = await mountPage({ signedIn: false })
    const reached = vi.fn()
    const card = document.querySelector('[data-guard="language"] .card')!
    card.addEventListener('click', reached)
    ;(card as HTMLElement).click()
    await flush()
    expect(reached).not.toHaveBeenCalled()
    expect(user.showLoginDialog).toBe(true)
    expect(fakes.currentUser).not.toHaveBeenCalled()
  })

  it('signed out: a click on the microphone test starts no capture and opens the sign-in dialog', async () => {
    const { user, audio } = await mountPage({ signedIn: false })
    document.querySelector<HTMLElement>('[data-guard="mic"] .mic-button')!.click()
    await flush()
    expect(user.showLoginDialog).toBe(true)
    expect(audio.isMicTesting).toBe(false)
    expect(commands()).toEqual([])
  })

  it('the device card answers Enter from the keyboard as a click', async () => {
    const { user } = await mountPage({ signedIn: false })
    const slot = document.querySelector<HTMLElement>('[data-guard="device"]')!
    expect(slot.tabIndex).toBe(0)
    slot.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    await flush()
    expect(user.showLoginDialog).toBe(true)
  })

  it('signed in: card clicks pass, a device card click asks the service and then opens the accessory page', async () => {
    let answer: (v: unknown) => void = () => undefined
    fakes.currentUser = vi.fn(() => new Promise((r) => (answer = r)))
    await mountPage()
    const reached = vi.fn()
    document.querySelector('[data-guard="mic"] .card')!.addEventListener('click', reached)
    document.querySelector<HTMLElement>('[data-guard="mic"] .card')!.click()
    expect(reached).toHaveBeenCalledTimes(1)
    expect(fakes.currentUser).not.toHaveBeenCalled()

    document.querySelector<HTMLElement>('[data-guard="device"] .card-title')!.click()
    await flush()
    expect(fakes.currentUser).toHaveBeenCalledTimes(1)
    expect(document.querySelector('.bluetooth-main')).toBeNull()
    answer({ nickname: 'Ann' })
    await flush()
    expect(document.querySelector('.bluetooth-main')).not.toBeNull()
    expect(document.querySelector('[data-guard]')).toBeNull()
    document.querySelector<HTMLElement>('.bluetooth-main .bt-back')!.click()
    await flush()
    expect(document.querySelector('[data-guard="device"]')).not.toBeNull()
  })

  it('a sign-in the service no longer accepts signs out and opens the dialog instead of the accessory page', async () => {
    fakes.currentUser = async () => undefined
    const { user } = await mountPage()
    document.querySelector<HTMLElement>('[data-guard="device"] .card')!.click()
    await flush()
    expect(user.isLogin).toBe(false)
    expect(user.showLoginDialog).toBe(true)
    expect(document.querySelector('.bluetooth-main')).toBeNull()
  })
})

describe('start', () => {
  it('starts both channels, then both connections and the PCM subscription, shows the window centred', async () => {
    const { audio } = await mountPage()
    expect(startArea()).toBe('Start Translation')
    const centredAtMount = fake.callsOf('window.set_position').length
    expect(centredAtMount).toBe(1)
    await clickStart()

    expect(commands()).toEqual(['start:mic', 'start:system'])
    expect(fakes.log).toEqual(['mic.joinMeeting', 'system.joinMeeting'])
    expect(fake.callsOf('event.listen')).toContainEqual({ event: 'audio_pcm_base64' })
    expect(playState()).toEqual([true])
    expect(fake.emitted('language_change')).toEqual([
      { sourceLang: 'zh', targetLang: 'en', sourceLangLabel: 'Chinese', targetLangLabel: 'English' },
    ])
    expect(fake.callsOf('window.show')).toEqual([{ label: 'subtitle' }])
    expect(fake.callsOf('window.set_position')).toHaveLength(centredAtMount + 1)
    expect(fake.callsOf('window.set_position').at(-1)).toMatchObject({ type: 'Logical', x: 320, y: 313 })
    expect(startArea()).toBe('Translating...')
    expect(audio.isTranslating).toBe(true)
  })

  it.each<[string, { micTesting?: boolean; devices?: boolean }, string]>([
    ['the microphone test runs', { micTesting: true }, 'Cannot start translation while mic test is active.'],
    ['no system-audio device is listed', { devices: false }, 'No system audio device found'],
    // The test's reason comes first.
    ['the microphone test runs and no device is listed', { micTesting: true, devices: false }, 'Cannot start translation while mic test is active.'],
  ])('while %s: the reason as a toast and nothing started', async (_, setup, shown) => {
    const { audio } = await mountPage({ devices: setup.devices ?? true })
    audio.isMicTesting = setup.micTesting ?? false
    await nextTick()
    expect(document.querySelector('.start')!.classList.contains('dimmed')).toBe(true)
    await clickStart()
    expect(fakes.toasts).toEqual([shown])
    expect(commands()).toEqual([])
    expect(fakes.log).toEqual([])
    expect(fake.callsOf('window.show')).toEqual([])
  })

  it('a second click while the first waits for the service starts nothing twice', async () => {
    const answers: ((v: unknown) => void)[] = []
    fakes.currentUser = () => new Promise((r) => answers.push(r))
    const { mic, system } = await mountPage()
    const button = document.querySelector<HTMLButtonElement>('.start')!
    button.click()
    button.click()
    await flush()
    // Not ready while the service is asked: the button says so.
    expect([button.classList.contains('dimmed'), button.getAttribute('aria-busy')]).toEqual([true, 'true'])
    while (answers.length) {
      answers.shift()!({ nickname: 'Ann' })
      await flush()
    }
    expect(commands()).toEqual(['start:mic', 'start:system'])
    expect(fakes.log).toEqual(['mic.joinMeeting', 'system.joinMeeting'])
    expect(fake.callsOf('event.listen').filter((a) => a.event === 'audio_pcm_base64')).toHaveLength(1)
    pcm('mic', 'AAAA')
    pcm('system', 'BBBB')
    expect(mic.sent).toEqual(['AAAA'])
    expect(system.sent).toEqual(['BBBB'])
  })

  it('sends each PCM chunk to its own channel and ignores unknown channels and malformed payloads', async () => {
    const { mic, system } = await mountPage()
    await clickStart()
    pcm('mic', 'm1')
    pcm('system', 's1')
    pcm('speaker', 'x')
    pcm('mic', 42)
    fake.fire('audio_pcm_base64', null)
    pcm('mic', 'm2')
    expect(mic.sent).toEqual(['m1', 'm2'])
    expect(system.sent).toEqual(['s1'])
  })

  it.each([
    ['SCREEN_CAPTURE_PERMISSION_DENIED: refused', 'Allow Screen & System Audio Recording permission in macOS System Settings, then restart the app and try again'],
    ['UNKNOWN_CHANNEL:x', 'Unknown audio channel: x'],
    ['AUDIO_DEVICE_BUSY', 'AUDIO_DEVICE_BUSY'],
  ])('a system-audio start failing with %s: toast, both channels stopped, no window', async (error, shown) => {
    fakes.captureFailure = { system: error }
    const { audio } = await mountPage()
    await clickStart()
    expect(fakes.toasts).toEqual([shown])
    expect(commands()).toEqual(['start:mic', 'start:system', 'stop:mic'])
    expect(fakes.log).toEqual(['mic.stopMeeting', 'system.stopMeeting'])
    expect(playState()).toEqual([true, false])
    expect(fake.callsOf('window.show')).toEqual([])
    expect(startArea()).toBe('Start Translation')
    expect(audio.isTranslating).toBe(false)
    expect(audio.micCapturing).toBe(false)
  })

  it('a stop that fails shows the error and still stops both connections', async () => {
    await mountPage()
    await clickStart()
    fake.on('stop_audio_capture', () => {
      throw 'DEVICE_GONE: unplugged'
    })
    fakes.log.length = 0
    fake.fire('subtitle_closed', null)
    await flush()
    expect(fakes.toasts).toEqual(['Failed to stop: DEVICE_GONE: unplugged'])
    expect(commands().filter((c) => c.startsWith('stop'))).toEqual(['stop:mic'])
    expect(fakes.log).toEqual(['mic.stopMeeting', 'system.stopMeeting'])
    expect(startArea()).toBe('Start Translation')
  })
})

describe('window events', () => {
  it('forwards every recognised line of both connections to the subtitle window', async () => {
    const { mic, system } = await mountPage()
    mic.fireMessage({ id: 'a', message: '你好' })
    system.fireMessage({ id: 'b', message: 'hi' })
    await flush()
    expect(fake.emitted('subtitle_message')).toEqual([
      { message: { id: 'a', message: '你好' }, sourceType: 'mic' },
      { message: { id: 'b', message: 'hi' }, sourceType: 'system' },
    ])
  })

  it('pause, close, start again: capture stops and restarts and the start area says translating', async () => {
    await mountPage()
    await clickStart()
    fake.fire('subtitle_play_toggle', { playing: false })
    await flush()
    expect(startArea()).toBe('Translation paused...')
    expect(commands().slice(2)).toEqual(['stop:mic', 'stop:system'])
    fake.fire('subtitle_closed', null)
    await flush()
    expect(startArea()).toBe('Start Translation')
    await clickStart()
    expect(startArea()).toBe('Translating...')
    expect(fake.callsOf('window.show')).toHaveLength(2)
  })

  it('a refused resume (microphone test running) leaves both windows paused', async () => {
    const { audio } = await mountPage()
    await clickStart()
    fake.fire('subtitle_play_toggle', { playing: false })
    await flush()
    audio.isMicTesting = true
    const before = commands().length
    fake.fire('subtitle_play_toggle', { playing: true })
    await flush()
    expect(fakes.toasts).toEqual(['Cannot start translation while mic test is active.'])
    expect(commands()).toHaveLength(before)
    expect(startArea()).toBe('Translation paused...')
    expect(playState().at(-1)).toBe(false)

    audio.isMicTesting = false
    fake.fire('subtitle_play_toggle', { playing: true })
    await flush()
    expect(startArea()).toBe('Translating...')
    expect(playState().at(-1)).toBe(true)
  })

  it('a language change rebuilds both connections only while the window is open and translation is on', async () => {
    await mountPage()
    fake.fire('translation_language_changed', {})
    await flush()
    expect(fakes.log).toEqual([])
    await clickStart()
    fake.fire('subtitle_play_toggle', { playing: false })
    await flush()
    fakes.log.length = 0
    fake.fire('translation_language_changed', {})
    await flush()
    expect(fakes.log).toEqual(['mic.rebuildMeeting', 'system.rebuildMeeting'])

    // Stopped with the window still open (credit ran out): nothing to rebuild.
    fake.fire('subtitle_play_toggle', { playing: true })
    await flush()
    fakes.sockets.at(-1)!.fireError('out of credit')
    await flush()
    fakes.log.length = 0
    fake.fire('translation_language_changed', {})
    await flush()
    expect(fakes.log).toEqual([])
  })

  it('answers request_language with the current pair and its labels', async () => {
    const { user } = await mountPage()
    user.setSourceLang('en')
    user.setTargetLang('zh')
    fake.fire('request_language', null)
    await flush()
    expect(fake.emitted('language_change')).toEqual([
      { sourceLang: 'en', targetLang: 'zh', sourceLangLabel: 'English', targetLangLabel: 'Chinese' },
    ])
  })

  it.each([
    ['bluetooth://connection-lost', { reason: 'bluetooth_off' }, ['System Bluetooth is turned off']],
    ['bluetooth://connection-lost', { reason: 'timeout' }, ['Device disconnected. Please reconnect.']],
    ['bluetooth://connection-lost', null, ['Device disconnected. Please reconnect.']],
    ['bluetooth://disconnect', null, []],
  ])('%s %j marks the accessory disconnected', async (event, payload, shown) => {
    await mountPage()
    const bt = useBluetoothStore()
    const device = { id: 'd', name: 'Q', address: 'AA', rssi: -40, connected: true }
    bt.setDevices([device, { ...device, id: 'e' }])
    bt.setConnected(true, device)
    fake.fire(event, payload)
    await flush()
    expect(bt.isConnected).toBe(false)
    expect(bt.currentDevice).toBeNull()
    expect(bt.devices.map((d) => d.connected)).toEqual([false, false])
    expect(fakes.toasts).toEqual(shown)
  })

  it('signing out while translating hides the window and stops everything', async () => {
    const { user, audio } = await mountPage()
    await clickStart()
    user.clearUserInfo()
    await flush()
    expect(fake.callsOf('window.hide')).toEqual([{ label: 'subtitle' }])
    expect(commands().slice(2)).toEqual(['stop:mic', 'stop:system'])
    expect(audio.isTranslating).toBe(false)
    expect(startArea()).toBe('Start Translation')
  })

  it('a sign-out hides the subtitle window even when this page instance did not open it', async () => {
    const { user } = await mountPage()
    user.clearUserInfo()
    await flush()
    expect(fake.callsOf('window.hide')).toEqual([{ label: 'subtitle' }])
  })

  it.each<[string, (page: { user: ReturnType<typeof useUserInfoStore>; system: FakeSocket }) => void]>([
    ['credit exhausted', ({ system }) => system.fireError('out of credit')],
    ['subtitle window closed', () => fake.fire('subtitle_closed', null)],
    ['sign-out', ({ user }) => user.clearUserInfo()],
  ])('the stop after "%s" tells the subtitle window it no longer plays', async (_, stop) => {
    const page = await mountPage()
    await clickStart()
    expect(playState()).toEqual([true])
    stop(page)
    await flush()
    expect(playState()).toEqual([true, false])
    expect(commands().slice(2)).toEqual(['stop:mic', 'stop:system'])
  })

  it('payloads of the wrong shape are ignored and the page stays usable', async () => {
    await mountPage()
    for (const payload of [null, 'x', { playing: 'yes' }, []]) fake.fire('subtitle_play_toggle', payload)
    fake.fire('window://focus-changed', { focused: 1 })
    fake.fire('audio_pcm_base64', 'garbage')
    await flush()
    expect(commands()).toEqual([])
    await clickStart()
    expect(startArea()).toBe('Translating...')
  })
})

describe('quick toggles from the subtitle window', () => {
  // Both connections open or both closed, as their last operations left them.
  const connections = () => {
    const last = (channel: string) => fakes.log.filter((l) => l.startsWith(`${channel}.`)).at(-1)
    return [last('mic'), last('system')].map((op) => (op === 'mic.joinMeeting' || op === 'system.joinMeeting' ? 'open' : 'closed'))
  }
  const micButton = () => document.querySelector<HTMLButtonElement>('.mic-button')!

  it.each([0, 20, 50, 150].flatMap((gap) => [
    [gap, [false, true]],
    [gap, [false, true, false]],
    [gap, [false, true, false, true]],
  ] as [number, boolean[]][]))('%i ms apart, %j: the last toggle holds everywhere', async (gap, toggles) => {
    vi.useFakeTimers({ shouldAdvanceTime: false, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const { flow, audio, mic, system } = await mountPage()
    await flow.onStartClick()
    // Each capture command takes 40 ms: the toggles land before, inside and after a stop's two commands.
    fakes.captureDelayMs = 40
    for (const [i, playing] of toggles.entries()) {
      if (i > 0) await vi.advanceTimersByTimeAsync(gap)
      fake.fire('subtitle_play_toggle', { playing })
    }
    await vi.advanceTimersByTimeAsync(2000)
    await flush()

    const playing = toggles.at(-1)!
    expect(startArea()).toBe(playing ? 'Translating...' : 'Translation paused...')
    expect(playState().at(-1)).toBe(playing)
    expect(fakes.capturing).toEqual({ mic: playing, system: playing })
    expect([audio.micCapturing, audio.systemCapturing]).toEqual([playing, playing])
    expect(connections()).toEqual(playing ? ['open', 'open'] : ['closed', 'closed'])
    expect(audio.isTranslating).toBe(playing)
    expect(micButton().disabled).toBe(playing)
    mic.sent.length = 0
    system.sent.length = 0
    pcm('mic', 'm')
    pcm('system', 's')
    expect([mic.sent, system.sent]).toEqual(playing ? [['m'], ['s']] : [[], []])
  })

  it('a resume while running changes nothing and tells the subtitle window it plays', async () => {
    await mountPage()
    await clickStart()
    fake.fire('subtitle_play_toggle', { playing: true })
    await flush()
    expect(commands()).toEqual(['start:mic', 'start:system'])
    expect(fakes.log).toEqual(['mic.joinMeeting', 'system.joinMeeting'])
    expect(playState()).toEqual([true, true])
  })
})

describe('translation and the microphone test exclude each other', () => {
  const micButton = () => document.querySelector<HTMLButtonElement>('.mic-button')!

  // Paused, the test may run; the stop that follows must leave its microphone alone.
  async function pausedWithTest() {
    const page = await mountPage()
    await clickStart()
    fake.fire('subtitle_play_toggle', { playing: false })
    await flush()
    micButton().click()
    await flush()
    expect(page.audio.isMicTesting).toBe(true)
    return { ...page, before: commands().length }
  }

  it('paused, a test started, then the subtitle window closed: the test keeps its microphone', async () => {
    const { audio, before } = await pausedWithTest()
    fake.fire('subtitle_closed', null)
    await flush()
    expect(commands().slice(before)).toEqual([])
    expect(fakes.capturing.mic).toBe(true)
    expect(micButton().textContent!.trim()).toBe('Stop Test')
    audio.handleWaveform({ channel: 'mic', samples: new Array(64).fill(0.1) })
    expect(audio.micWaveform.some((v) => v > 0)).toBe(true)

    micButton().click()
    await flush()
    expect(fakes.capturing.mic).toBe(false)
    expect(audio.isMicTesting).toBe(false)
    await clickStart()
    expect(startArea()).toBe('Translating...')
  })

  it('paused, a test started, then a sign-out: the test ends with its microphone, stopped once', async () => {
    const { user, audio, before } = await pausedWithTest()
    user.clearUserInfo()
    await flush()
    expect(commands().slice(before)).toEqual(['stop:mic'])
    expect(fakes.capturing.mic).toBe(false)
    expect(audio.isMicTesting).toBe(false)
    expect(micButton().textContent!.trim()).toBe('Start Test')
  })

  it('a test start still pending when Start is clicked is undone once it answers', async () => {
    const { audio } = await mountPage()
    // The test's microphone start is the first command; it answers only when told.
    const testStart: ((v: unknown) => void)[] = []
    fake.on('start_audio_capture', (args) =>
      fake.callsOf('start_audio_capture').length === 1
        ? new Promise((r) => testStart.push(r))
        : `${String(args.channel)} 音频采集已启动`,
    )
    micButton().click()
    await flush()
    await clickStart()
    testStart[0]('mic 音频采集已启动')
    await flush()
    expect(audio.isTranslating).toBe(true)
    expect(audio.isMicTesting).toBe(false)
    expect(startArea()).toBe('Translating...')
    expect(micButton().disabled).toBe(true)
    expect(commands().filter((c) => c.startsWith('stop'))).toEqual([])
  })

  it('while a start waits for its capture commands, the test cannot start', async () => {
    const { audio } = await mountPage()
    let answerSystem: (v: unknown) => void = () => undefined
    fake.on('start_audio_capture', (args) =>
      args.channel === 'system' ? new Promise((r) => (answerSystem = r)) : 'mic 音频采集已启动',
    )
    document.querySelector<HTMLButtonElement>('.start')!.click()
    await vi.waitFor(() => expect(commands()).toEqual(['start:mic', 'start:system']))
    await flush()
    micButton().click()
    await flush()
    expect(audio.isMicTesting).toBe(false)
    answerSystem('system 音频采集已启动')
    await vi.waitFor(() => expect(currentFlow!.isStarting.value).toBe(false))
    await flush()
    expect(audio.isMicTesting).toBe(false)
    expect(startArea()).toBe('Translating...')
  })
})

describe('connection failures', () => {
  it('a transport close reconnects mic then system while running, and only toasts while paused', async () => {
    const { mic } = await mountPage()
    await clickStart()
    fakes.log.length = 0
    mic.fireError('transport close')
    expect(fakes.toasts).toEqual(['Network error, attempting to reconnect...'])
    expect(fakes.log).toEqual(['mic.reconnectSocket', 'system.reconnectSocket'])

    fake.fire('subtitle_play_toggle', { playing: false })
    await flush()
    fakes.log.length = 0
    mic.fireError('transport close')
    expect(fakes.toasts).toHaveLength(2)
    expect(fakes.log).toEqual([])
  })

  it.each<[string, (user: { clearUserInfo(): void }) => Promise<unknown>]>([
    [
      'a forced sign-out code',
      async (user) => {
        // The request layer signs out when the service refuses the token.
        user.clearUserInfo()
        return undefined
      },
    ],
    ['a reply without the user', async () => undefined],
  ])('a refused connect checks the sign-in once; %s stops translation with a notice', async (_, answer) => {
    const { user, mic, system } = await mountPage()
    await clickStart()
    fakes.currentUser = vi.fn(() => answer(user))
    fakes.log.length = 0
    for (const s of [mic, system]) {
      s.fireError('transport close')
      s.fireError('connect refused')
    }
    await flush()
    expect(fakes.currentUser).toHaveBeenCalledTimes(1)
    expect(commands().slice(2)).toEqual(['stop:mic', 'stop:system'])
    expect(fake.callsOf('window.hide')).toEqual([{ label: 'subtitle' }])
    expect(startArea()).toBe('Start Translation')
    await vi.waitFor(() => expect(fakes.toasts).toContain('Please try logging in again'), { timeout: 5000 })
  })

  it.each<[string, () => Promise<unknown>]>([
    ['the sign-in stands', async () => ({ nickname: 'Ann' })],
    ['the check fails in the network', async () => FAILED_REQUEST],
  ])('a refused connect while %s keeps the reconnect loop and checks only once', async (_, answer) => {
    const { mic, system } = await mountPage()
    await clickStart()
    fakes.currentUser = vi.fn(answer)
    fakes.log.length = 0
    for (let i = 0; i < 3; i++) {
      mic.fireError('transport close')
      mic.fireError('connect refused')
      system.fireError('connect refused')
      await flush()
    }
    expect(fakes.currentUser).toHaveBeenCalledTimes(1)
    expect(fakes.log.filter((l) => l.endsWith('reconnectSocket'))).toHaveLength(6)
    expect(commands()).toEqual(['start:mic', 'start:system'])
    expect(startArea()).toBe('Translating...')
  })

  it('a lost network alone never asks for the current user', async () => {
    const { mic } = await mountPage()
    await clickStart()
    fakes.currentUser = vi.fn(async () => ({ nickname: 'Ann' }))
    for (let i = 0; i < 3; i++) mic.fireError('transport close')
    await flush()
    expect(fakes.currentUser).not.toHaveBeenCalled()
    expect(commands()).toEqual(['start:mic', 'start:system'])
  })

  it('out of credit stops capture, keeps the window open, and the next start resumes into it', async () => {
    const { mic, system } = await mountPage()
    await clickStart()
    system.fireError('out of credit')
    mic.fireError('out of credit')
    await flush()
    expect(fakes.toasts).toEqual(['Out of credit. Translation stopped.'])
    expect(commands()).toEqual(['start:mic', 'start:system', 'stop:mic', 'stop:system'])
    expect(fake.callsOf('window.hide')).toEqual([])
    expect(startArea()).toBe('Start Translation')
    await clickStart()
    expect(commands().slice(4)).toEqual(['start:mic', 'start:system'])
    expect(fake.callsOf('window.show')).toHaveLength(1)
    expect(startArea()).toBe('Translating...')
  })
})

describe('recovery after the background', () => {
  async function running() {
    vi.useFakeTimers({ shouldAdvanceTime: false, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const page = await mountPage()
    await page.flow.onStartClick()
    fake.calls = []
    fakes.log.length = 0
    return page
  }
  const away = async (ms: number, leave: () => void, back: () => void) => {
    leave()
    await vi.advanceTimersByTimeAsync(ms)
    back()
    await flush()
  }
  const blur = () => window.dispatchEvent(new Event('blur'))
  const focus = () => window.dispatchEvent(new Event('focus'))

  it('2 s away does nothing; 3 s away restarts capture and connections 800 ms after the return', async () => {
    await running()
    await away(2000, blur, focus)
    await vi.advanceTimersByTimeAsync(5000)
    expect(commands()).toEqual([])

    await away(3000, blur, focus)
    await vi.advanceTimersByTimeAsync(799)
    expect(commands()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(commands()).toEqual(['stop:mic', 'stop:system', 'start:mic', 'start:system'])
    expect(fakes.log).toEqual(['mic.stopMeeting', 'system.stopMeeting', 'mic.joinMeeting', 'system.joinMeeting'])
    expect(startArea()).toBe('Translating...')
  })

  it('a recovery timer firing less than 4000 ms after the previous recovery started does nothing', async () => {
    await running()
    const hidden = (v: 'hidden' | 'visible') => () => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, value: v })
      document.dispatchEvent(new Event('visibilitychange'))
    }
    await away(3000, hidden('hidden'), hidden('visible'))
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(commands()).toHaveLength(4)
    // Recovery started at t; away again for 3 s right after it: its timer fires at t + 3000 + 800 < t + 4000.
    await away(3000, hidden('hidden'), hidden('visible'))
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(commands()).toHaveLength(4)
    await away(3000, hidden('hidden'), hidden('visible'))
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(commands()).toHaveLength(8)
  })

  it('time spent in the subtitle window and straight back is not the background', async () => {
    await running()
    fakes.subtitleFocused = true
    await away(5000, blur, focus)
    await vi.advanceTimersByTimeAsync(1000)
    expect(commands()).toEqual([])
  })

  it.each<[number, number, string[]]>([
    [2000, 3500, ['stop:mic', 'stop:system', 'start:mic', 'start:system']],
    // Only the second in the other program counts.
    [10000, 1000, []],
  ])('%i ms in the subtitle window, then %i ms in another program and back', async (inSubtitle, elsewhere, restart) => {
    await running()
    fakes.subtitleFocused = true
    blur()
    await vi.advanceTimersByTimeAsync(inSubtitle)
    fakes.subtitleFocused = false
    await vi.advanceTimersByTimeAsync(elsewhere)
    focus()
    await vi.advanceTimersByTimeAsync(2000)
    await flush()
    expect(commands()).toEqual(restart)
  })

  it('a stale short trip does not turn a later visit to the subtitle window into a restart', async () => {
    await running()
    await away(2000, blur, focus) // another program, 2 s: too short, nothing happens
    await vi.advanceTimersByTimeAsync(10000) // 10 s in main
    fakes.subtitleFocused = true
    await away(1000, blur, focus) // 1 s in the subtitle window
    fakes.subtitleFocused = false
    await vi.advanceTimersByTimeAsync(2000)
    await flush()
    expect(commands()).toEqual([])
  })

  it.each<[string, () => void]>([
    ['focus', () => focus()],
    ['visibility', () => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, value: 'visible' })
      document.dispatchEvent(new Event('visibilitychange'))
    }],
    ['page-show', () => window.dispatchEvent(new Event('pageshow'))],
  ])('after a recovery, a later %s event without a new trip away starts no second recovery', async (_, again) => {
    await running()
    await away(3000, blur, focus)
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(commands()).toHaveLength(4)
    await vi.advanceTimersByTimeAsync(5000) // past the interval between recoveries
    again()
    await vi.advanceTimersByTimeAsync(1000)
    await flush()
    expect(commands()).toHaveLength(4)
  })

  it('the native focus event counts like the page focus; nothing recovers while paused', async () => {
    await running()
    await away(3000, () => fake.fire('window://focus-changed', false), () => fake.fire('window://focus-changed', true))
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(commands()).toHaveLength(4)
    expect(console.info).toHaveBeenCalledWith('Recovering translation after app resume: native-window-focus')

    fake.fire('subtitle_play_toggle', { playing: false })
    await vi.advanceTimersByTimeAsync(5000)
    await flush()
    fake.calls = []
    await away(6000, blur, focus)
    await vi.advanceTimersByTimeAsync(1000)
    expect(commands()).toEqual([])
  })
})

describe('unmount', () => {
  it('stops the connections and every subscription but not capture', async () => {
    const { mic } = await mountPage()
    await clickStart()
    fakes.log.length = 0
    unmount(wrapper!)
    await flush()
    expect(fakes.log).toEqual(['mic.stopMeeting', 'system.stopMeeting', 'mic.dispose', 'system.dispose'])
    expect(commands()).toEqual(['start:mic', 'start:system'])
    pcm('mic', 'late')
    fake.fire('subtitle_closed', null)
    await flush()
    expect(mic.sent).toEqual([])
    expect(commands()).toEqual(['start:mic', 'start:system'])
  })
})
