import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { fake, proxyReply } from './fakeBridge'
import { bootstrap } from '../src/bootstrap'
import { useToasts } from '../src/composables/useToasts'
import { setUiLocale } from '../src/i18n'
import { createAppRouter, DEFAULT_TITLE } from '../src/router'
import { useAudioStore } from '../src/stores/audio'
import { useSubtitleStore } from '../src/stores/subtitle'
import { useUserInfoStore } from '../src/stores/userInfo'
import { setRemBase } from '../src/utils/rem'

const { addToast, toasts } = useToasts()

const flush = async () => {
  for (let i = 0; i < 10; i++) {
    await Promise.resolve()
    await nextTick()
  }
}

function setWidth(width: number) {
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: width })
}

beforeEach(() => {
  fake.reset()
  localStorage.clear()
  sessionStorage.clear()
  delete window.__quorixInitialRemBaseWidth
  setUiLocale('zh-CN')
  Object.defineProperty(navigator, 'language', { configurable: true, value: 'zh-CN' })
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => undefined)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('rem base', () => {
  it('caps the first width at 1200 px and keeps it on later resizes', () => {
    setWidth(1300)
    expect(setRemBase()).toBe(1200)
    expect(document.documentElement.style.fontSize).toBe('120px')
    setWidth(1600)
    setRemBase()
    expect(document.documentElement.style.fontSize).toBe('120px')
    delete window.__quorixInitialRemBaseWidth
    setWidth(1000)
    setRemBase()
    expect(document.documentElement.style.fontSize).toBe('100px')
  })
})

describe('toasts', () => {
  it('five toasts within a second stack five deep and each leaves 3000 ms after it came', () => {
    vi.useFakeTimers()
    toasts.splice(0)
    for (let i = 0; i < 5; i++) {
      addToast(`t${i}`)
      vi.advanceTimersByTime(200)
    }
    expect(toasts.map((t) => t.message)).toEqual(['t0', 't1', 't2', 't3', 't4'])
    expect(new Set(toasts.map((t) => t.id)).size).toBe(5)
    vi.advanceTimersByTime(3000 - 1000)
    expect(toasts.map((t) => t.message)).toEqual(['t1', 't2', 't3', 't4'])
    vi.advanceTimersByTime(800)
    expect(toasts).toHaveLength(0)
  })

  it('an identical text while it is shown restarts its time instead of stacking', () => {
    vi.useFakeTimers()
    toasts.splice(0)
    for (let i = 0; i < 6; i++) {
      addToast('down')
      vi.advanceTimersByTime(1000)
    }
    addToast('other')
    expect(toasts.map((t) => t.message)).toEqual(['down', 'other'])
    // The last 'down' came 1000 ms ago: it stays 3000 ms from then.
    vi.advanceTimersByTime(2000 - 1)
    expect(toasts.map((t) => t.message)).toEqual(['down', 'other'])
    vi.advanceTimersByTime(1)
    expect(toasts.map((t) => t.message)).toEqual(['other'])
    vi.advanceTimersByTime(1000)
    expect(toasts).toHaveLength(0)
    addToast('down')
    expect(toasts.map((t) => t.message)).toEqual(['down'])
  })
})

describe('router', () => {
  it('titles pages, leaves /login for /main while signed in and sends unknown paths to /main', async () => {
    setActivePinia(createPinia())
    const router = createAppRouter(createMemoryHistory())
    await router.push('/login')
    expect(router.currentRoute.value.name).toBe('Login')
    expect(document.title).toBe('登录 - Quorix翻译助手')
    useUserInfoStore().setAuthToken({ token: 't' })
    await router.push('/home')
    await router.push('/login')
    expect(router.currentRoute.value.path).toBe('/main')
    expect(document.title).toBe('主页 - 翻译')
    await router.push('/no/such/page')
    expect(router.currentRoute.value.path).toBe('/main')
    router.addRoute({ path: '/untitled', component: { render: () => null } })
    await router.push('/untitled')
    expect(document.title).toBe(DEFAULT_TITLE)
  })
})

function fakeProgram(options: { me?: unknown } = {}) {
  fake
    .on('proxy_request', (args) => {
      const url = (args.request as { url: string }).url
      if (url.endsWith('/config/baseUrl')) return proxyReply(200, { body: { code: 200, data: { apiUrl: 'http://svc.test/api/v1', socketUrl: 'ws://svc.test/api/v1' } } })
      if (url.endsWith('/auth/me')) return proxyReply(200, { body: options.me ?? { code: 200, data: { nickname: 'Ann', id: 1 } } })
      if (url.endsWith('/translate/languages')) return proxyReply(200, { body: { code: 200, data: { source: [], target: [] } } })
      return proxyReply(404)
    })
    .on('get_audio_devices', () => ({ microphones: ['Mic'], system_audio: ['System Audio'] }))
    .on('get_capture_status', () => ({ mic_capturing: false, system_capturing: false }))
    .on('start_audio_capture', () => 'ok')
    .on('stop_audio_capture', () => null)
    .on('window.get_all_windows', () => ['main', 'subtitle'])
    .on('window.hide', () => null)
}

async function start(path = '/') {
  const root = document.createElement('div')
  document.body.appendChild(root)
  const history = createMemoryHistory()
  history.replace(path)
  const result = await bootstrap({ mountPoint: root, history })
  await result.router.isReady()
  await flush()
  return { ...result, root }
}

// jsdom runs no CSS transitions: a closed dialog is one that is gone or leaving.
function settingsClosed(): boolean {
  const overlay = document.querySelector('.dialog-overlay')
  return overlay === null || overlay.className.includes('dialog-leave')
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text))
  if (!found) throw new Error(`no button ${text}`)
  return found as HTMLButtonElement
}

describe('main window shell', () => {
  it('shows a detected locale without storing it', async () => {
    Object.defineProperty(navigator, 'language', { configurable: true, value: 'ja-JP' })
    fakeProgram()
    const { root } = await start()
    expect(root.textContent).toContain('Start Translation')
    expect(localStorage.getItem('app-language')).toBeNull()
  })

  it('signed out: Linux title bar, settings offer the sign-in, the mask opens the modal', async () => {
    fakeProgram()
    const { root, router } = await start()
    expect(router.currentRoute.value.path).toBe('/main')
    expect(root.querySelector('.titlebar-name')?.textContent).toBe('Quorix')
    expect([...root.querySelectorAll('.titlebar button')].map((b) => b.getAttribute('aria-label'))).toEqual(['设置', '最小化', '关闭'])
    expect(fake.callsOf('event.listen')).toContainEqual({ event: 'audio_waveform' })
    expect(sessionStorage.getItem('languageStorage')).not.toBeNull()

    root.querySelector<HTMLButtonElement>('[aria-label="设置"]')!.click()
    await flush()
    expect(document.body.textContent).toContain('界面语言')
    expect(document.body.textContent).not.toContain('退出登录')
    button('登录').click()
    await flush()
    expect(settingsClosed()).toBe(true)
    expect(document.querySelector('form[aria-label="登录表单"]')).not.toBeNull()
    document.querySelector<HTMLElement>('.login-mask')!.click()
    await flush()
    expect(useUserInfoStore().showLoginDialog).toBe(false)
  })

  it('the root element is the shell: title bar and content are its children, its class follows the route', async () => {
    fakeProgram()
    const { root, router } = await start('/login')
    expect(router.currentRoute.value.name).toBe('Login')
    expect([...root.children].slice(0, 2).map((e) => e.className)).toEqual(['titlebar', 'content'])
    expect(root.classList.contains('shell--login')).toBe(true)
    expect(root.classList.contains('is-macos')).toBe(false)
    await router.push('/main')
    await flush()
    expect(root.classList.contains('shell--login')).toBe(false)
  })

  it('switching the interface to English stores it and broadcasts app_locale_change, also for the active locale', async () => {
    fakeProgram()
    const { root } = await start()
    const chooseEnglish = async (menuItem: string) => {
      root.querySelector<HTMLButtonElement>('[aria-label="设置"]')!.click()
      await flush()
      button(menuItem).click()
      await flush()
      document.querySelector<HTMLButtonElement>('[data-locale="en-US"]')!.click()
      await flush()
    }
    await chooseEnglish('界面语言')
    expect(localStorage.getItem('app-language')).toBe('en-US')
    expect(fake.emitted('app_locale_change')).toEqual([{ locale: 'en-US' }])
    expect(settingsClosed()).toBe(true)
    expect(root.textContent).toContain('Start Translation')

    await chooseEnglish('Interface Language')
    expect(fake.emitted('app_locale_change')).toHaveLength(2)
  })

  it('a stored sign-in survives the start; signing out while translating stops everything and opens the modal', async () => {
    fakeProgram()
    localStorage.setItem('authToken', '{"token":"tok"}')
    localStorage.setItem('userInfo', '{"nickname":"Ann"}')
    localStorage.setItem('app-language', 'zh-CN')
    const { root, router } = await start('/login')
    expect(router.currentRoute.value.path).toBe('/main')
    expect((fake.callsOf('proxy_request').find((a) => (a.request as { url: string }).url.endsWith('/auth/me'))!.request as { headers: Record<string, string> }).headers.Authorization).toBe('Bearer tok')

    const audio = useAudioStore()
    await audio.startMicCapture()
    await audio.startSystemCapture()
    audio.isTranslating = true
    useSubtitleStore().currentSubtitle = 'hello'

    root.querySelector<HTMLButtonElement>('[aria-label="设置"]')!.click()
    await flush()
    button('退出登录').click()
    await flush()
    expect(document.body.textContent).toContain('确定要退出登录吗？')
    button('确定').click()
    await flush()

    // The settings and the main page's flow each hide it: hiding a hidden window is harmless.
    expect(fake.callsOf('window.hide').length).toBeGreaterThan(0)
    expect(fake.callsOf('window.hide').every((a) => a.label === 'subtitle')).toBe(true)
    expect(fake.callsOf('stop_audio_capture')).toEqual([{ channel: 'mic' }, { channel: 'system' }])
    expect(audio.isTranslating).toBe(false)
    expect(useSubtitleStore().currentSubtitle).toBe('')
    const user = useUserInfoStore()
    expect(user.isLogin).toBe(false)
    expect(user.showLoginDialog).toBe(true)
    expect(router.currentRoute.value.path).toBe('/main')
    expect(Object.keys({ ...localStorage }).sort()).toEqual(['app-language', 'languageStorage', 'sourceLang', 'targetLang'])
  })

  it('a token check that never answers does not keep the window blank', async () => {
    fakeProgram()
    fake.on('proxy_request', (args) =>
      (args.request as { url: string }).url.endsWith('/auth/me') ? new Promise(() => undefined) : proxyReply(500),
    )
    localStorage.setItem('authToken', '{"token":"tok"}')
    localStorage.setItem('userInfo', '{"nickname":"Ann"}')
    const root = document.createElement('div')
    document.body.appendChild(root)
    await bootstrap({ mountPoint: root, history: createMemoryHistory(), authCheckTimeoutMs: 10, configTimeoutMs: 10 })
    expect(root.querySelector('.titlebar')).not.toBeNull()
  })

  it('a stored token the service refuses leaves the user signed out and the page still mounts', async () => {
    fakeProgram({ me: { code: 1001, message: 'gone' } })
    localStorage.setItem('authToken', '{"token":"tok"}')
    localStorage.setItem('userInfo', '{"nickname":"Ann"}')
    const { root } = await start()
    expect(useUserInfoStore().isLogin).toBe(false)
    expect(root.querySelector('.titlebar')).not.toBeNull()
  })
})
