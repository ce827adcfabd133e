import type { Router } from 'vue-router'
import { emit } from '../bridge'
import { setUiLocale } from '../i18n'
import { storeLocale } from '../i18n/locale'
import { useAudioStore } from '../stores/audio'
import { useSubtitleStore } from '../stores/subtitle'
import { useUserInfoStore } from '../stores/userInfo'
import { subtitleWindowManager } from '../subtitle/manager'

export type SettingsView = 'none' | 'setting' | 'language' | 'logout'

async function hideSubtitleWindow(): Promise<void> {
  try {
    await subtitleWindowManager.hide()
  } catch (error) {
    console.error('Failed to hide subtitle window:', error)
  }
}

async function changeUiLocale(locale: string): Promise<void> {
  setUiLocale(locale)
  storeLocale(locale)
  await emit('app_locale_change', { locale }).catch((error) => console.error('app_locale_change failed:', error))
}

// The settings dialog's sign-out: unlike the forced one it also stops capture and hides the subtitles.
async function signOutAndReset(router: Router): Promise<void> {
  await hideSubtitleWindow()
  const audio = useAudioStore()
  try {
    if (audio.micCapturing) await audio.stopMicCapture()
    if (audio.systemCapturing) await audio.stopSystemCapture()
  } catch (error) {
    console.error('停止音频采集失败:', error)
  } finally {
    audio.isTranslating = false
  }
  useSubtitleStore().clear()
  const user = useUserInfoStore()
  user.clearUserInfo()
  await router.push('/main').catch(() => undefined)
  user.openLoginDialog()
}

// The settings dialog's and the title bar's session actions.
export function useSession() {
  return { hideSubtitleWindow, changeUiLocale, signOutAndReset }
}
