import type { Router } from 'vue-router'
import { setApiHooks, type SessionEnd } from '../api/request'
import { currentUiLocale, i18n } from '../i18n'
import { useUserInfoStore } from '../stores/userInfo'
import { getFingerId } from '../utils/fingerprint'
import { showToast, showToastIfReady } from '../utils/toast'

// The page's side of the REST layer: what each call carries, and what a reply that ends the session does.
// `bootstrap` installs it once the router exists.

export const SERVICE_NOTICE_DELAY_MS = 1000

// One toast for a burst of service notices: the last text wins once the burst has been quiet for a second.
let noticeTimer: ReturnType<typeof setTimeout> | null = null

export function showServiceNotice(text?: string | null): void {
  if (noticeTimer !== null) clearTimeout(noticeTimer)
  noticeTimer = setTimeout(() => {
    noticeTimer = null
    const shown = typeof text === 'string' && text !== '' ? text : i18n.global.t('supplement.noNetWork')
    showToastIfReady(shown)
  }, SERVICE_NOTICE_DELAY_MS)
}

// True while a notice of the service is waiting to be shown (a burst shows only its last one).
export function serviceNoticePending(): boolean {
  return noticeTimer !== null
}

function sessionEnded(router: Pick<Router, 'replace'>, reason: SessionEnd, message: string): void {
  if (reason === 'refused') console.warn('need login')
  else if (reason === 'expired') showServiceNotice(i18n.global.t('supplement.loginAgain'))
  else showServiceNotice(message)
  useUserInfoStore().clearUserInfo()
  void router.replace('/').catch(() => undefined)
}

export function installSessionService(router: Pick<Router, 'replace'>): void {
  setApiHooks({
    // The service answers in the locale the page shows, chosen or detected.
    serviceHeaders: () => ({ 'Accept-Language': currentUiLocale(), 'device-id': getFingerId() }),
    authToken: () => {
      const user = useUserInfoStore()
      return user.isLogin ? user.getUserToken : ''
    },
    sessionEnded: (reason, message) => sessionEnded(router, reason, message),
    // Before the page has its notice area this throws, and the caller treats the call as failed.
    refused: (message) => showToast(message),
    unreachable: () => showServiceNotice(),
  })
}
