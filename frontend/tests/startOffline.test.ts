import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, proxyReply } from './fakeBridge'
import { failedRequests } from './failedRequests'
import { fakes, flush } from './mainPageFakes'
import { keep, page, setUpMainPage, tearDownPage } from './pageSetup'
import { i18n } from '../src/i18n'
import { useAudioStore } from '../src/stores/audio'
import { useUserInfoStore } from '../src/stores/userInfo'
import MainPage from '../src/views/MainPage.vue'

// The main page with the real request layer: only the translation connections are stand-ins.
vi.mock('../src/socket/translationSocket', async () => (await import('./mainPageFakes')).fakeSocketModule)

const NO_NETWORK = 'No network. Check connection and try again.'

beforeEach(() => {
  setUpMainPage()
})
afterEach(tearDownPage)

async function pressStart(meReply: () => unknown) {
  const user = useUserInfoStore()
  user.onLoginSuccess({ userInfo: { nickname: 'Ann', id: '1' }, auth: { token: 'tok' } })
  useAudioStore().systemDevices = [{ id: 'system_0', name: 'System Audio' }]
  fake.on('proxy_request', (args) => {
    const url = String((args.request as { url: string }).url)
    if (url.endsWith('/auth/me')) return meReply()
    return proxyReply(200, { body: { code: 200, data: { source: [], target: [] } } })
  })
  keep(mount(MainPage, { global: { plugins: [i18n] }, attachTo: document.body }))
  await flush()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  document.querySelector<HTMLButtonElement>('.start-area button')!.click()
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(100)
  vi.useRealTimers()
  await flush()
  return user
}

describe('start while the service cannot be reached', () => {
  it.each(failedRequests)('%s: the sign-in stays, one notice, nothing starts', async (_name, reply) => {
    const user = await pressStart(reply)
    expect(user.isLogin).toBe(true)
    expect(localStorage.getItem('authToken')).not.toBeNull()
    expect(user.showLoginDialog).toBe(false)
    expect(page.toasts).toEqual([NO_NETWORK])
    expect(fake.callsOf('start_audio_capture')).toEqual([])
  })

  it('a forced sign-out code signs out and opens the sign-in dialog', async () => {
    const user = await pressStart(() => proxyReply(200, { body: { code: 401, message: '' } }))
    expect(user.isLogin).toBe(false)
    expect(user.showLoginDialog).toBe(true)
    expect(fake.callsOf('start_audio_capture')).toEqual([])
  })
})

describe('a connect the service refuses', () => {
  it.each<[string, { code: number; message: string }, string]>([
    ['signed in elsewhere', { code: 2008, message: 'Signed in on another device' }, 'Signed in on another device'],
    ['a refused token', { code: 403, message: '' }, 'Please try logging in again'],
  ])('%s: translation stops with one notice, the service\'s own where it gave one', async (_, me, notice) => {
    let meReply: () => unknown = () => proxyReply(200, { body: { code: 200, data: { nickname: 'Ann', id: '1' } } })
    const user = await pressStart(() => meReply())
    expect(fake.callsOf('start_audio_capture')).toHaveLength(2)
    page.toasts.length = 0
    meReply = () => proxyReply(200, { body: me })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    for (const socket of fakes.sockets) socket.fireError('connect refused')
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(100)
    vi.useRealTimers()
    await flush()
    expect(user.isLogin).toBe(false)
    expect(fake.callsOf('stop_audio_capture')).toHaveLength(2)
    // The same text twice is one notice on screen (its time restarts).
    expect([...new Set(page.toasts)]).toEqual([notice])
  })
})
