// The translation flow of the main page: capture of both channels, one translation connection per
// channel, the subtitle window, and (through `useBackgroundRecovery`) the recovery after the application
// returns from the background.
import { computed, readonly, ref, watch, type WatchStopHandle } from 'vue'
import { emit, errorText, listen, type UnlistenFn } from '../bridge'
import { currentUiLocale, i18n } from '../i18n'
import { languageLabel } from '../i18n/languages'
import {
  createTranslationSocket,
  SocketError,
  type TranslationMessage,
  type TranslationSocket,
} from '../socket/translationSocket'
import { useAudioStore } from '../stores/audio'
import { useBluetoothStore } from '../stores/bluetooth'
import { useUserInfoStore } from '../stores/userInfo'
import { serviceNoticePending, showServiceNotice } from '../services/session'
import type { Channel } from '../types'
import { isRecord } from '../shape'
import { subtitleWindowManager } from '../subtitle/manager'
import { audioErrorMessage } from '../utils/audioErrorMessage'
import { serialQueue } from '../utils/serialQueue'
import { showToastIfReady as toast } from '../utils/toast'
import { useBackgroundRecovery } from './useBackgroundRecovery'

// While the service keeps refusing connects, how often the sign-in is asked about again.
export const REFUSAL_RECHECK_MS = 60000

const t = (key: string, values?: Record<string, unknown>) =>
  values ? i18n.global.t(key, values) : i18n.global.t(key)


function emitEvent(event: string, payload?: unknown): Promise<void> {
  return emit(event, payload).catch((error) => console.error(`${event} emit failed:`, error))
}

export function useTranslationFlow() {
  const user = useUserInfoStore()
  const audio = useAudioStore()
  const bluetooth = useBluetoothStore()

  const subtitleVisible = ref(false)
  const translationOn = ref(false)
  const isPaused = ref(false)
  const isBusy = ref(false)
  const showAccessoryPage = ref(false)

  let pcmUnlisten: UnlistenFn | null = null
  // Bumped by every stop of the sockets: a PCM subscription that completes after it is dropped.
  let streamGeneration = 0
  // Held from the first instant of a start click, before `isBusy` can be set.
  const startClickPending = ref(false)
  // When a refused connect last had the sign-in checked; 0 after every start.
  let refusalCheckedAt = 0
  // Every change of what translation runs (start, pause, resume, close, sign-out, credit, recovery, a
  // language change) takes its turn: a step never begins while another still awaits capture or the
  // connections, so no stop can undo a later start halfway. A user's request is numbered when it is
  // decided; a start or toggle still waiting for its turn when a later request came is dropped, so the
  // last request decides, and the step that runs last tells the subtitle window the state it leaves.
  const turns = serialQueue()
  const inTurn = (step: () => Promise<void>) => turns.run(step)
  let creditStopQueued = false

  const mic: TranslationSocket = createTranslationSocket('mic')
  const system: TranslationSocket = createTranslationSocket('system')
  const sockets = [mic, system] as const

  const startDisabled = computed(() => isBusy.value || audio.systemDevices.length === 0 || audio.isMicTesting)
  const disabledReason = computed<string | null>(() => {
    if (audio.isMicTesting) return 'mic.cannotTranslateDuringMicTest'
    if (audio.systemDevices.length === 0) return 'audio.systemAudioDeviceNotFound'
    return null
  })
  const startLabel = computed(() => {
    if (!translationOn.value) return 'main.startTranslation'
    return isPaused.value ? 'main.translationPaused' : 'main.translating'
  })

  async function ensureSignedIn(): Promise<boolean> {
    if (!user.isLogin) {
      user.openLoginDialog()
      return false
    }
    // A request that failed keeps the sign-in (and has said so); only the service's answer ends it.
    if (await user.checkAuth()) return true
    if (!user.isLogin) user.openLoginDialog()
    return false
  }

  async function emitLanguageChange(): Promise<void> {
    const locale = currentUiLocale()
    const translate = (key: string) => i18n.global.t(key)
    await emitEvent('language_change', {
      sourceLang: user.sourceLang,
      targetLang: user.targetLang,
      sourceLangLabel: languageLabel(user.sourceLang, locale, translate),
      targetLangLabel: languageLabel(user.targetLang, locale, translate),
    })
  }

  function forwardSubtitleMessage(event: { channelRef: Channel; message: TranslationMessage }): void {
    void emitEvent('subtitle_message', { message: event.message, sourceType: event.channelRef })
  }

  function onPcm(payload: unknown): void {
    if (!isRecord(payload) || typeof payload.data !== 'string') {
      console.warn('audio_pcm_base64 without data ignored')
      return
    }
    if (payload.channel === 'mic') mic.sendAudio(payload.data)
    else if (payload.channel === 'system') system.sendAudio(payload.data)
    else console.warn('audio_pcm_base64 for an unknown channel ignored:', payload.channel)
  }

  function dropPcmListener(): void {
    pcmUnlisten?.()
    pcmUnlisten = null
  }

  async function startSockets(): Promise<void> {
    dropPcmListener()
    const generation = ++streamGeneration
    mic.joinMeeting()
    system.joinMeeting()
    const unlisten = await listen<unknown>('audio_pcm_base64', (e) => onPcm(e.payload))
    if (generation !== streamGeneration) {
      // Stopped (or started anew) while subscribing: this subscription is stale.
      unlisten()
      return
    }
    dropPcmListener()
    pcmUnlisten = unlisten
  }

  function stopSockets(): void {
    streamGeneration++
    dropPcmListener()
    mic.stopMeeting()
    system.stopMeeting()
  }

  // Resolves false when the start was refused because the microphone test runs.
  async function startCaptureAndStream(): Promise<boolean> {
    if (audio.isMicTesting) {
      toast(t('mic.cannotTranslateDuringMicTest'))
      return false
    }
    try {
      translationOn.value = true
      refusalCheckedAt = 0
      // Translation holds the microphone from here on: a microphone test's late stop must leave it alone.
      audio.isTranslating = true
      void emitEvent('subtitle_play_state_sync', { playing: true })
      try {
        if (!audio.micCapturing) await audio.startMicCapture()
        if (!audio.systemCapturing) await audio.startSystemCapture()
        await startSockets()
      } catch (error) {
        console.error('启动全部失败:', error)
        toast(audioErrorMessage(error))
        translationOn.value = false
        void emitEvent('subtitle_play_state_sync', { playing: false })
        try {
          if (audio.micCapturing) await audio.stopMicCapture()
          if (audio.systemCapturing) await audio.stopSystemCapture()
        } catch (cleanupError) {
          console.error('启动失败后的音频清理失败:', cleanupError)
        }
        stopSockets()
      }
    } finally {
      audio.isTranslating = translationOn.value
    }
    return true
  }

  async function stopCaptureAndStream(): Promise<void> {
    try {
      translationOn.value = false
      void emitEvent('subtitle_play_state_sync', { playing: false })
      // A microphone test started while translation was paused holds the microphone: it is the test's.
      if (audio.micCapturing && !audio.isMicTesting) await audio.stopMicCapture()
      if (audio.systemCapturing) await audio.stopSystemCapture()
    } catch (error) {
      console.error('停止全部失败:', error)
      toast(t('main.stopFailed', { error: errorText(error) }))
    } finally {
      stopSockets()
      audio.isTranslating = translationOn.value
    }
  }

  async function beginTranslation(): Promise<void> {
    await startCaptureAndStream()
    if (!translationOn.value) return
    subtitleVisible.value = true
    await emitLanguageChange()
    await subtitleWindowManager.show().catch((error) => console.error('Failed to show subtitle window:', error))
  }

  async function onStartClick(): Promise<void> {
    // A second click while the first still waits for the service starts nothing (the button shows it).
    if (startClickPending.value) return
    startClickPending.value = true
    try {
      if (!(await ensureSignedIn())) return
      if (startDisabled.value) {
        if (!isBusy.value && disabledReason.value) toast(t(disabledReason.value))
        return
      }
      // Asked again right before the start; a failed request keeps the sign-in here too.
      if (!(await ensureSignedIn())) return
      const latest = turns.request()
      isBusy.value = true
      try {
        await inTurn(async () => {
          // Overtaken by a later request, or running already (a resume came first).
          if (!latest() || (translationOn.value && !isPaused.value)) return
          isPaused.value = false
          if (subtitleVisible.value) await startCaptureAndStream()
          else await beginTranslation()
        })
      } finally {
        isBusy.value = false
      }
    } finally {
      startClickPending.value = false
    }
  }

  // Capture-phase guard around the cards and the start button.
  function guardClick(event: MouseEvent, target: 'device' | 'card' | 'start'): void {
    if (user.isLogin && target !== 'device') return
    event.preventDefault()
    event.stopImmediatePropagation()
    void ensureSignedIn().then((ok) => {
      if (ok && target === 'device') showAccessoryPage.value = true
    })
  }

  function onTranslationLanguageChanged(): Promise<void> {
    return inTurn(async () => {
      if (!subtitleVisible.value || !translationOn.value) return
      mic.rebuildMeeting()
      system.rebuildMeeting()
    })
  }

  async function resume(): Promise<void> {
    if (translationOn.value && !isPaused.value) {
      // Running already: the subtitle window was out of step and hears so.
      void emitEvent('subtitle_play_state_sync', { playing: true })
      return
    }
    isPaused.value = false
    if (!(await startCaptureAndStream())) {
      // Refused (the microphone test runs): nothing is captured, so both windows show paused.
      isPaused.value = true
      void emitEvent('subtitle_play_state_sync', { playing: false })
    }
  }

  async function pause(): Promise<void> {
    if (translationOn.value && isPaused.value) {
      void emitEvent('subtitle_play_state_sync', { playing: false })
      return
    }
    await stopCaptureAndStream()
    translationOn.value = true
    isPaused.value = true
  }

  function onPlayToggle(payload: unknown): Promise<void> | undefined {
    if (!isRecord(payload) || typeof payload.playing !== 'boolean') {
      console.warn('subtitle_play_toggle without a boolean playing ignored:', payload)
      return undefined
    }
    const playing = payload.playing
    const latest = turns.request()
    return inTurn(async () => {
      if (!latest()) return
      await (playing ? resume() : pause())
    })
  }

  function onSubtitleClosed(): Promise<void> {
    turns.request()
    return inTurn(async () => {
      subtitleVisible.value = false
      await stopCaptureAndStream()
    })
  }

  function markAccessoryDisconnected(): void {
    bluetooth.disconnect()
    bluetooth.setDevices(bluetooth.devices.map((d) => ({ ...d, connected: false })))
  }

  function onAccessoryLinkLost(payload: unknown): void {
    markAccessoryDisconnected()
    const reason = isRecord(payload) ? payload.reason : undefined
    toast(t(reason === 'bluetooth_off' ? 'bluetooth.systemBluetoothOff' : 'bluetooth.deviceDisconnected'))
  }

  function resetTranslation(): Promise<void> {
    turns.request()
    return inTurn(async () => {
      isPaused.value = false
      subtitleVisible.value = false
      // Always: the window may have been opened by an earlier instance of this page.
      try {
        await subtitleWindowManager.hide()
      } catch (error) {
        console.error('Failed to hide subtitle window:', error)
      }
      await stopCaptureAndStream()
    })
  }

  function onTransportClose(): void {
    console.log('Socket disconnected, attempting to reconnect...')
    toast(t('main.reconnecting'))
    if (translationOn.value && !isPaused.value) {
      mic.reconnectSocket()
      system.reconnectSocket()
    }
  }

  // The service turned a connect away. It may have refused the token: ask the service once whether the
  // sign-in still stands. A refused one is signed out by the request layer, and the sign-out stops
  // translation (the watch below). A failed request says nothing about the sign-in, so the reconnect
  // loop goes on, as it does when the sign-in stands; refusals that go on are checked again later.
  async function onConnectRefused(): Promise<void> {
    if (!translationOn.value || isPaused.value) return
    if (refusalCheckedAt !== 0 && Date.now() - refusalCheckedAt < REFUSAL_RECHECK_MS) return
    refusalCheckedAt = Date.now()
    if ((await user.checkAuth()) || user.isLogin) return
    console.log('Sign-in refused, stopping translation...')
    // A sign-out that brought the service's own notice (signed in elsewhere, expired) keeps it.
    if (!serviceNoticePending()) showServiceNotice(t('supplement.loginAgain'))
  }

  function onOutOfCredit(): void {
    console.log('Out of credit, stopping translation...')
    // Both connections report it: the second finds translation stopped, or its stop queued, already.
    if (!translationOn.value || creditStopQueued) return
    creditStopQueued = true
    toast(t('main.outOfCredit'))
    void inTurn(async () => {
      creditStopQueued = false
      if (translationOn.value) await stopCaptureAndStream()
    })
  }

  const recovery = useBackgroundRecovery({
    subtitleVisible, translationOn, isPaused, isBusy, inTurn, stopCaptureAndStream, startCaptureAndStream,
  })

  // ---- mount and unmount ----

  let unlisteners: UnlistenFn[] = []
  let stopLoginWatch: WatchStopHandle | null = null
  let mounted = false

  function guarded(name: string, handler: (payload: unknown) => unknown): (e: { payload: unknown }) => void {
    return (e) => {
      try {
        const result = handler(e.payload)
        if (result instanceof Promise) result.catch((error) => console.error(`${name} handler failed:`, error))
      } catch (error) {
        console.error(`${name} handler failed:`, error)
      }
    }
  }

  async function mount(): Promise<void> {
    mounted = true
    void subtitleWindowManager.centerOnPrimaryMonitor().catch((error) => console.error('centre subtitle window failed:', error))
    mic.addCallBack(forwardSubtitleMessage, 'sendMessage')
    system.addCallBack(forwardSubtitleMessage, 'sendMessage')
    for (const s of sockets) {
      s.addErrorCallBack(onTransportClose, SocketError.TRANSPORT_CLOSE)
      s.addErrorCallBack(onOutOfCredit, SocketError.OUT_OF_CREDIT)
      s.addErrorCallBack(() => void onConnectRefused().catch((error) => console.error('sign-in check failed:', error)), SocketError.CONNECT_REFUSED)
    }
    stopLoginWatch = watch(
      () => user.isLogin,
      (signedIn, was) => {
        if (was && !signedIn) void resetTranslation()
      },
    )
    recovery.mount()

    const subscriptions: [string, (payload: unknown) => unknown][] = [
      ['subtitle_closed', () => onSubtitleClosed()],
      ['request_language', () => emitLanguageChange()],
      ['translation_language_changed', () => onTranslationLanguageChanged()],
      ['subtitle_play_toggle', (p) => onPlayToggle(p)],
      ['bluetooth://connection-lost', (p) => onAccessoryLinkLost(p)],
      ['bluetooth://disconnect', () => markAccessoryDisconnected()],
      ['window://focus-changed', (p) => recovery.onNativeFocus(p)],
    ]
    await Promise.all(
      subscriptions.map(async ([name, handler]) => {
        try {
          const unlisten = await listen<unknown>(name, guarded(name, handler))
          if (mounted) unlisteners.push(unlisten)
          else unlisten()
        } catch (error) {
          console.error(`subscription to ${name} failed:`, error)
        }
      }),
    )
  }

  function unmount(): void {
    mounted = false
    stopSockets()
    for (const s of sockets) s.dispose()
    recovery.unmount()
    stopLoginWatch?.()
    stopLoginWatch = null
    for (const unlisten of unlisteners) unlisten()
    unlisteners = []
  }

  return {
    subtitleVisible,
    translationOn,
    isPaused,
    isBusy,
    isRecovering: recovery.isRecovering,
    showAccessoryPage,
    isStarting: readonly(startClickPending),
    startDisabled,
    disabledReason,
    startLabel,
    ensureSignedIn,
    onStartClick,
    guardClick,
    beginTranslation,
    startCaptureAndStream,
    stopCaptureAndStream,
    emitLanguageChange,
    mount,
    unmount,
  }
}

export type TranslationFlow = ReturnType<typeof useTranslationFlow>
