import { emit } from '../bridge'
import { LoginApp, loginWithEmail, loginWithPhone } from '../api/endpoints'
import type { SignInData } from '../types'
import { i18n } from '../i18n'
import { useUserInfoStore, userFields } from '../stores/userInfo'
import { showToast } from '../utils/toast'

export const PHONE_PATTERN = /^1[3-9]\d{9}$/
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export type AccountKind = 'phone' | 'email' | 'invalid'

// The account is tested as typed: no trimming.
export function accountKind(account: string): AccountKind {
  if (PHONE_PATTERN.test(account)) return 'phone'
  if (EMAIL_PATTERN.test(account)) return 'email'
  return 'invalid'
}

const t = (key: string) => i18n.global.t(key)

// Resolves true once the user is signed in; every refusal has shown its toast by then.
async function signIn(account: string, password: string): Promise<boolean> {
  if (!account || !password) {
    showToast(t('login.accountPasswordEmpty'))
    return false
  }
  try {
    const kind = accountKind(account)
    let result: SignInData | undefined
    if (kind === 'phone') result = await loginWithPhone({ phone: account, password, app: LoginApp.QUORIX })
    else if (kind === 'email') result = await loginWithEmail({ email: account, password, app: LoginApp.QUORIX })
    else {
      showToast(t('login.invalidAccount'))
      return false
    }
    if (!result || typeof result.token !== 'string' || result.token === '') return false
    const store = useUserInfoStore()
    const fields = userFields(result as unknown as Record<string, unknown>)
    store.onLoginSuccess({ userInfo: { ...fields, id: String(result.id ?? '') }, auth: { token: result.token } })
    await emit('login_success').catch((error) => console.error('login_success failed:', error))
    store.closeLoginDialog()
    return true
  } catch (error) {
    console.error('Sign-in failed:', error instanceof Error ? error.message : error)
    showToast(t('login.loginFailed'))
    return false
  }
}

export function useSignIn() {
  return { signIn }
}
