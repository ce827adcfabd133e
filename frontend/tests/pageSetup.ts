import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { fake } from './fakeBridge'
import { fakeProgram, fakes } from './mainPageFakes'
import { setRestBases } from '../src/api/request'
import { setUiLocale } from '../src/i18n'
import { installSessionService } from '../src/services/session'
import { installToast } from '../src/utils/toast'

// The page as `bootstrap` leaves it, for tests that mount parts of it without starting it: a fresh program
// fake, empty storage, one store set, the REST bases and the session service, and a notice list.

export const page = {
  toasts: [] as string[],
  // Paths the session service replaced the route with.
  replaced: [] as string[],
  wrappers: [] as VueWrapper[],
}

export interface PageOptions {
  // The interface's locale; a Chinese one unless the case names another.
  locale?: string
  // Console levels kept quiet; the cases read them through the spies when they care.
  silence?: ('log' | 'info' | 'warn' | 'error')[]
}

export function setUpPage(options: PageOptions = {}): Pinia {
  fake.reset()
  localStorage.clear()
  sessionStorage.clear()
  page.toasts.length = 0
  page.replaced.length = 0
  const pinia = createPinia()
  setActivePinia(pinia)
  setUiLocale(options.locale ?? 'zh-CN')
  installToast((m) => page.toasts.push(m))
  setRestBases('http://svc.test/api/v1', 'http://svc.test/api/v2')
  installSessionService({ replace: async (path) => void page.replaced.push(String(path)) })
  for (const level of options.silence ?? ['error']) vi.spyOn(console, level).mockImplementation(() => undefined)
  return pinia
}

// Keeps a mounted wrapper for tearDownPage to unmount.
export function keep<W extends VueWrapper>(wrapper: W): W {
  page.wrappers.push(wrapper as VueWrapper)
  return wrapper
}

// Unmounts a kept wrapper now, when the case itself is about what the unmount does.
export function unmount(wrapper: VueWrapper): void {
  page.wrappers.splice(page.wrappers.indexOf(wrapper), 1)
  wrapper.unmount()
}

export function tearDownPage(): void {
  for (const wrapper of page.wrappers.splice(0)) wrapper.unmount()
  vi.useRealTimers()
  vi.restoreAllMocks()
  installToast(null)
  document.body.innerHTML = ''
}

// The main page's tests: the above with the program's capture and window commands, the socket and
// current-user stand-ins reset, and an English interface.
export function setUpMainPage(): Pinia {
  const pinia = setUpPage({ locale: 'en-US', silence: ['log', 'info', 'warn', 'error'] })
  fakeProgram()
  fakes.log.length = 0
  fakes.currentUser = null
  fakes.toasts = page.toasts
  fakes.subtitleFocused = false
  fakes.captureFailure = {}
  fakes.capturing = { mic: false, system: false }
  fakes.captureDelayMs = 0
  return pinia
}
