// The main page's recovery after the application returns from the background: capture and both
// connections are started again once the application was away long enough for them to have gone stale.
import { ref, type Ref } from 'vue'
import { Window } from '../bridge'
import { SUBTITLE_WINDOW_LABEL } from '../subtitle/manager'
import { audioErrorMessage } from '../utils/audioErrorMessage'
import { showToastIfReady as toast } from '../utils/toast'

export const RECOVERY_DELAY_MS = 800
export const RECOVERY_MIN_HIDDEN_MS = 3000
export const RECOVERY_MIN_INTERVAL_MS = 4000
// While the main window is unfocused, how often the subtitle window is asked whether it holds the focus.
export const SUBTITLE_FOCUS_POLL_MS = 500
const FOCUS_SETTLE_MS = 150
export const NATIVE_FOCUS_REASON = 'native-window-focus'

// What the recovery needs of the translation flow.
export interface RecoverableFlow {
  subtitleVisible: Readonly<Ref<boolean>>
  translationOn: Readonly<Ref<boolean>>
  isPaused: Ref<boolean>
  isBusy: Ref<boolean>
  // Runs a step in the flow's turn.
  inTurn(step: () => Promise<void>): Promise<void>
  stopCaptureAndStream(): Promise<void>
  startCaptureAndStream(): Promise<unknown>
}

export function useBackgroundRecovery(flow: RecoverableFlow) {
  const { subtitleVisible, translationOn, isPaused, isBusy } = flow
  const isRecovering = ref(false)

  let backgroundedAt = 0
  let lastRecoveryAt = 0
  let recoveryTimer: ReturnType<typeof setTimeout> | null = null

  const running = () => subtitleVisible.value && translationOn.value && !isPaused.value
  const canRecover = () => running() && !isBusy.value && !isRecovering.value

  function markBackgrounded(): void {
    if (running()) backgroundedAt = Date.now()
  }

  function cancelRecoveryTimer(): void {
    if (recoveryTimer !== null) clearTimeout(recoveryTimer)
    recoveryTimer = null
  }

  function scheduleRecovery(reason: string): void {
    if (!canRecover() || backgroundedAt === 0) return
    if (Date.now() - backgroundedAt < RECOVERY_MIN_HIDDEN_MS) return
    cancelRecoveryTimer()
    recoveryTimer = setTimeout(() => {
      recoveryTimer = null
      void flow.inTurn(() => recoverTranslation(reason))
    }, RECOVERY_DELAY_MS)
  }

  async function recoverTranslation(reason: string): Promise<void> {
    if (!canRecover() || Date.now() - lastRecoveryAt < RECOVERY_MIN_INTERVAL_MS) return
    lastRecoveryAt = Date.now()
    backgroundedAt = 0
    isRecovering.value = true
    isBusy.value = true
    console.info('Recovering translation after app resume: ' + reason)
    try {
      await flow.stopCaptureAndStream()
      isPaused.value = false
      await flow.startCaptureAndStream()
    } catch (error) {
      console.error('恢复翻译失败:', error)
      toast(audioErrorMessage(error))
    } finally {
      isRecovering.value = false
      isBusy.value = false
    }
  }

  // The program's two windows count as one application: focus moving from the main window to the
  // subtitle window is not a trip to the background. While the main window is unfocused the subtitle
  // window is asked whether it holds the focus; the time away starts only when neither does.
  let mainFocused = true
  let focusPoll: ReturnType<typeof setTimeout> | null = null
  let subtitleWindow: Window | null = null

  function stopFocusPoll(): void {
    if (focusPoll !== null) clearTimeout(focusPoll)
    focusPoll = null
  }

  async function subtitleHasFocus(): Promise<boolean> {
    try {
      subtitleWindow ??= new Window(SUBTITLE_WINDOW_LABEL)
      return (await subtitleWindow.isFocused()) === true
    } catch {
      return false
    }
  }

  // `since`: when the application was left if the subtitle window does not hold the focus.
  function checkSubtitleFocus(since: number, delay: number): void {
    stopFocusPoll()
    focusPoll = setTimeout(async () => {
      focusPoll = null
      if (mainFocused) return
      const inSubtitle = await subtitleHasFocus()
      if (mainFocused) return
      if (inSubtitle) checkSubtitleFocus(Date.now(), SUBTITLE_FOCUS_POLL_MS)
      else if (running()) backgroundedAt = since
    }, delay)
  }

  function onFocusLost(): void {
    if (!mainFocused) return
    mainFocused = false
    // Each trip away is timed from its own start: a stale time of an earlier short trip would turn a
    // later visit to the subtitle window into a restart.
    backgroundedAt = 0
    if (!subtitleVisible.value) {
      markBackgrounded()
      return
    }
    // The subtitle window's focus-in follows the main window's focus-out: let it settle first.
    checkSubtitleFocus(Date.now(), FOCUS_SETTLE_MS)
  }

  function onFocusGained(reason: string): void {
    mainFocused = true
    stopFocusPoll()
    scheduleRecovery(reason)
  }

  function onVisibilityChange(): void {
    if (document.visibilityState === 'hidden') markBackgrounded()
    else scheduleRecovery('document-visible')
  }
  const onWindowBlur = () => onFocusLost()
  const onWindowFocus = () => onFocusGained('window-focus')
  const onPageHide = () => markBackgrounded()
  const onPageShow = () => scheduleRecovery('page-show')

  // The native window's "window://focus-changed".
  function onNativeFocus(payload: unknown): void {
    if (payload === true) onFocusGained(NATIVE_FOCUS_REASON)
    else if (payload === false) onFocusLost()
    else console.warn('window://focus-changed without a boolean ignored:', payload)
  }

  function mount(): void {
    document.addEventListener('visibilitychange', onVisibilityChange)
    window.addEventListener('blur', onWindowBlur)
    window.addEventListener('focus', onWindowFocus)
    window.addEventListener('pagehide', onPageHide)
    window.addEventListener('pageshow', onPageShow)
  }

  function unmount(): void {
    cancelRecoveryTimer()
    stopFocusPoll()
    document.removeEventListener('visibilitychange', onVisibilityChange)
    window.removeEventListener('blur', onWindowBlur)
    window.removeEventListener('focus', onWindowFocus)
    window.removeEventListener('pagehide', onPageHide)
    window.removeEventListener('pageshow', onPageShow)
  }

  return { isRecovering, onNativeFocus, mount, unmount }
}
