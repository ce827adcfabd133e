import { createPinia } from 'pinia'
import { createApp, type App as VueApp } from 'vue'
import type { Router, RouterHistory } from 'vue-router'
import App from './App.vue'
import { setRestBases } from './api/request'
import { getApiUrl, getApiUrlV2, loadServerConfig, normalizeServerConfig } from './config/serverConfig'
import { i18n } from './i18n'
import { createAppRouter } from './router'
import { installSessionService } from './services/session'
import { useUserInfoStore } from './stores/userInfo'

// The token check runs before anything is shown; a service that never answers must not keep the window blank.
export const AUTH_CHECK_TIMEOUT_MS = 8000

function settleWithin<T>(promise: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise<T>((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms)
    promise.then(
      (v) => { clearTimeout(timer); resolve(v) },
      () => { clearTimeout(timer); resolve(fallback) },
    )
  })
}

export interface BootstrapOptions {
  mountPoint?: string | Element
  history?: RouterHistory
  authCheckTimeoutMs?: number
  configTimeoutMs?: number
}

export async function bootstrap(options: BootstrapOptions = {}): Promise<{ app: VueApp; router: Router }> {
  console.log(import.meta.env, '当前环境:', import.meta.env.PROD ? '生产环境' : '开发环境')

  const config = await loadServerConfig(options.configTimeoutMs)
  console.log(config, 'serverConfig')
  normalizeServerConfig(config)
  setRestBases(getApiUrl(), getApiUrlV2())

  const app = createApp(App)
  const pinia = createPinia()
  app.use(pinia)
  const router = createAppRouter(options.history)
  installSessionService(router)
  app.use(router)
  app.use(i18n)

  const userStore = useUserInfoStore()
  userStore.hydrateFromLocal()
  if (userStore.isLogin) {
    const valid = await settleWithin(userStore.checkAuth(), options.authCheckTimeoutMs ?? AUTH_CHECK_TIMEOUT_MS, false)
    if (valid) {
      await router.isReady().catch(() => undefined)
      if (router.currentRoute.value.path === '/login') await router.replace('/main')
    }
  }

  app.mount(options.mountPoint ?? '#app')
  return { app, router }
}
