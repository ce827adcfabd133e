import { defineStore } from 'pinia'
import { checkCurrentUser } from '../api/endpoints'
import { StorageKey } from '../storageKeys'
import type { AuthInfo, UserInfo } from '../types'

const DEFAULT_SOURCE_LANG = 'zh'
const DEFAULT_TARGET_LANG = 'en'

function defaultUserInfo(): UserInfo {
  return { nickname: '', id: '', acc: '', mailAddr: '', headImgUrl: '', regType: 0 }
}

function parseRecord(text: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(text)
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined
  } catch {
    return undefined
  }
}

function userFields(data: Record<string, unknown>): Record<string, unknown> {
  return {
    nickname: data.nickname,
    id: data.id,
    acc: data.acc,
    mailAddr: data.mailAddr,
    headImgUrl: data.headImgUrl,
    regType: data.regType,
    state: data.state,
  }
}

export const useUserInfoStore = defineStore('userInfoStore', {
  state: () => ({
    userInfo: defaultUserInfo(),
    auth: { token: '' } as AuthInfo,
    sourceLang: DEFAULT_SOURCE_LANG,
    targetLang: DEFAULT_TARGET_LANG,
    showLoginDialog: false,
  }),
  getters: {
    isLogin: (state): boolean => typeof state.auth.token === 'string' && state.auth.token !== '',
    getUserToken: (state): string => state.auth.token,
  },
  actions: {
    setSourceLang(key: string) {
      this.sourceLang = key
      localStorage.setItem(StorageKey.sourceLang, key)
    },
    setTargetLang(key: string) {
      this.targetLang = key
      localStorage.setItem(StorageKey.targetLang, key)
    },
    setUserInfo(info: Record<string, unknown>) {
      Object.assign(this.userInfo, info)
      localStorage.setItem(StorageKey.userInfo, JSON.stringify(info))
    },
    setAuthToken(auth: AuthInfo) {
      Object.assign(this.auth, auth)
      localStorage.setItem(StorageKey.authToken, JSON.stringify(auth))
    },
    onLoginSuccess(payload: { userInfo: Record<string, unknown>; auth: AuthInfo }) {
      this.setUserInfo(payload.userInfo)
      this.setAuthToken(payload.auth)
    },
    hydrateFromLocal() {
      const userText = localStorage.getItem(StorageKey.userInfo)
      const authText = localStorage.getItem(StorageKey.authToken)
      if (userText && authText) {
        // A pair that does not parse into two records restores neither.
        const user = parseRecord(userText)
        const auth = parseRecord(authText)
        if (user && auth && typeof auth.token === 'string') {
          Object.assign(this.userInfo, user)
          Object.assign(this.auth, auth)
        }
      }
      const source = localStorage.getItem(StorageKey.sourceLang)
      const target = localStorage.getItem(StorageKey.targetLang)
      if (source) this.sourceLang = source
      if (target) this.targetLang = target
    },
    clearUserInfo() {
      const appLanguage = localStorage.getItem(StorageKey.appLanguage) || ''
      const source = localStorage.getItem(StorageKey.sourceLang) || this.sourceLang
      const target = localStorage.getItem(StorageKey.targetLang) || this.targetLang
      const languageStorage = localStorage.getItem(StorageKey.languageStorage) || ''

      this.userInfo = defaultUserInfo()
      this.auth = { token: '' }
      localStorage.clear()

      if (appLanguage) localStorage.setItem(StorageKey.appLanguage, appLanguage)
      if (languageStorage) localStorage.setItem(StorageKey.languageStorage, languageStorage)
      this.sourceLang = source
      this.targetLang = target
      if (source) localStorage.setItem(StorageKey.sourceLang, source)
      if (target) localStorage.setItem(StorageKey.targetLang, target)
    },
    openLoginDialog() {
      this.showLoginDialog = true
    },
    closeLoginDialog() {
      this.showLoginDialog = false
    },
    async checkAuth(): Promise<boolean> {
      if (!this.isLogin) return false
      try {
        const check = await checkCurrentUser()
        if (check.kind === 'user') {
          this.setUserInfo(userFields(check.data as Record<string, unknown>))
          return true
        }
        // A failed request keeps the sign-in: only the service's own answer ends it.
        if (check.kind === 'signedOut') this.clearUserInfo()
        return false
      } catch (error) {
        console.error('Token validation failed:', error)
        this.clearUserInfo()
        return false
      }
    },
  },
})

export { userFields }
