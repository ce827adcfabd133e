import { mount, type VueWrapper } from '@vue/test-utils'
import type { Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from './fakeBridge'
import { FAILED_REQUEST, fakes, flush } from './mainPageFakes'
import { keep, setUpMainPage, tearDownPage } from './pageSetup'
import { i18n } from '../src/i18n'
import { useAudioStore } from '../src/stores/audio'
import { useUserInfoStore } from '../src/stores/userInfo'
import HomeView from '../src/views/HomeView.vue'

vi.mock('../src/socket/translationSocket', async () => (await import('./mainPageFakes')).fakeSocketModule)
vi.mock('../src/api/endpoints', async () => (await import('./mainPageFakes')).fakeEndpoints)

let pinia: Pinia
let wrapper: VueWrapper | null = null

async function openHome() {
  wrapper = keep(mount(HomeView, { global: { plugins: [pinia, i18n] }, attachTo: document.body }))
  await flush()
}

beforeEach(() => {
  pinia = setUpMainPage()
  useAudioStore().systemDevices = [{ id: 'system_0', name: 'System Audio' }]
})
afterEach(tearDownPage)

describe('developer page', () => {
  it('signed out: no current-user request, the main page shows and its start asks for sign-in', async () => {
    fakes.currentUser = vi.fn(async () => ({ nickname: 'Ann' }))
    await openHome()
    expect(fakes.currentUser).not.toHaveBeenCalled()
    expect(fake.callsOf('window.set_position').length).toBeGreaterThanOrEqual(1)
    const start = document.querySelector<HTMLButtonElement>('.start')!
    expect(start.textContent!.trim()).toBe('Start Translation')
    start.click()
    await flush()
    expect(useUserInfoStore().showLoginDialog).toBe(true)
    expect(fakes.currentUser).not.toHaveBeenCalled()
    expect(fake.callsOf('start_audio_capture')).toEqual([])
  })

  it('a sign-in the service no longer accepts is signed out without a dialog, and the main page resets', async () => {
    const user = useUserInfoStore()
    user.setAuthToken({ token: 'stale' })
    fakes.currentUser = vi.fn(async () => undefined)
    await openHome()
    expect(fakes.currentUser).toHaveBeenCalledTimes(1)
    expect(user.isLogin).toBe(false)
    expect(user.showLoginDialog).toBe(false)
    expect(document.querySelector('.start')!.textContent!.trim()).toBe('Start Translation')
    expect(fake.callsOf('start_audio_capture')).toEqual([])
  })

  it.each<[string, () => Promise<unknown>]>([
    ['the service accepts it', async () => ({ nickname: 'Ann' })],
    ['the request fails in the network', async () => FAILED_REQUEST],
  ])('the sign-in stays when %s', async (_, answer) => {
    const user = useUserInfoStore()
    user.setAuthToken({ token: 'tok' })
    fakes.currentUser = vi.fn(answer)
    await openHome()
    expect(fakes.currentUser).toHaveBeenCalledTimes(1)
    expect(user.isLogin).toBe(true)
  })
})
