import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, proxyReply } from './fakeBridge'
import { page, setUpPage, tearDownPage } from './pageSetup'
import { accountKind, useSignIn } from '../src/composables/useSignIn'

const { signIn } = useSignIn()
import { useUserInfoStore } from '../src/stores/userInfo'
import { getFingerId } from '../src/utils/fingerprint'
import { installToast } from '../src/utils/toast'

const { toasts } = page

beforeEach(() => setUpPage())
afterEach(tearDownPage)

describe('account tests', () => {
  it.each([
    ['13912345678', 'phone'],
    ['19912345678', 'phone'],
    ['12912345678', 'invalid'],
    ['1391234567', 'invalid'],
    ['user@example.com', 'email'],
    [' user@example.com', 'invalid'],
    ['user@example', 'invalid'],
    ['a b@example.com', 'invalid'],
  ])('%j is %s', (account, kind) => {
    expect(accountKind(account)).toBe(kind)
  })
})

describe('signIn', () => {
  it('refuses empty fields and invalid accounts without a request', async () => {
    expect(await signIn('', 'pw')).toBe(false)
    expect(await signIn('12912345678', 'pw')).toBe(false)
    expect(toasts).toEqual(['请输入账号和密码', '请输入有效的手机号或邮箱'])
    expect(fake.callsOf('proxy_request')).toEqual([])
  })

  it('signs in by e-mail, stores the id as text, broadcasts login_success and never stores the password', async () => {
    fake.on('proxy_request', () =>
      proxyReply(200, { body: { code: 200, data: { token: 'tok', nickname: 'Ann', id: 42, acc: 'a', mailAddr: 'a@b.cn', regType: 2, state: 1 } } }),
    )
    const store = useUserInfoStore()
    store.openLoginDialog()
    expect(await signIn('ann@example.com', 'pw-123')).toBe(true)
    expect((fake.callsOf('proxy_request')[0].request as { url: string }).url).toBe('http://svc.test/api/v1/auth/loginByEmail')
    expect(store.userInfo.id).toBe('42')
    expect(JSON.parse(localStorage.getItem('authToken')!)).toEqual({ token: 'tok' })
    expect(JSON.parse(localStorage.getItem('userInfo')!)).toMatchObject({ nickname: 'Ann', id: '42', regType: 2 })
    expect(store.showLoginDialog).toBe(false)
    expect(fake.emitted('login_success')).toEqual([null])
    const everything = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })
    expect(everything).not.toContain('pw-123')
  })

  it('a refusal shows the service message and leaves the user signed out', async () => {
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 1008, message: '手机号或密码错误' } }))
    expect(await signIn('13912345678', 'bad')).toBe(false)
    expect(toasts).toEqual(['手机号或密码错误'])
    expect(useUserInfoStore().isLogin).toBe(false)
  })

  it('a reply without a token signs nobody in', async () => {
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: { token: 7 } } }))
    expect(await signIn('13912345678', 'pw')).toBe(false)
    expect(useUserInfoStore().isLogin).toBe(false)
  })
})

describe('userInfoStore', () => {
  it('clearUserInfo keeps exactly the four keys', () => {
    const store = useUserInfoStore()
    store.onLoginSuccess({ userInfo: { nickname: 'n' }, auth: { token: 't' } })
    localStorage.setItem('app-language', 'en-US')
    store.setSourceLang('fr')
    store.setTargetLang('de')
    localStorage.setItem('languageStorage', '{"source":[],"target":[]}')
    getFingerId()
    localStorage.setItem('other', 'x')
    sessionStorage.setItem('languageStorage', 'kept')
    store.clearUserInfo()
    expect({ ...localStorage }).toEqual({
      'app-language': 'en-US',
      sourceLang: 'fr',
      targetLang: 'de',
      languageStorage: '{"source":[],"target":[]}',
    })
    expect(sessionStorage.getItem('languageStorage')).toBe('kept')
    expect(store.isLogin).toBe(false)
    expect(store.userInfo).toEqual({ nickname: '', id: '', acc: '', mailAddr: '', headImgUrl: '', regType: 0 })
    expect([store.sourceLang, store.targetLang]).toEqual(['fr', 'de'])
  })

  it('restores a stored pair only when both halves are there and parse', () => {
    localStorage.setItem('authToken', '{"token":"t"}')
    const store = useUserInfoStore()
    store.hydrateFromLocal()
    expect(store.isLogin).toBe(false)
    localStorage.setItem('userInfo', '{not json')
    store.hydrateFromLocal()
    expect(store.isLogin).toBe(false)
    localStorage.setItem('userInfo', '{"nickname":"n","id":3}')
    localStorage.setItem('sourceLang', 'ja')
    store.hydrateFromLocal()
    expect(store.isLogin).toBe(true)
    expect(store.userInfo.id).toBe(3)
    expect(store.sourceLang).toBe('ja')
  })

  it('checkAuth keeps the id as the service sends it, signs out when there is no user or the toast fails', async () => {
    const store = useUserInfoStore()
    expect(await store.checkAuth()).toBe(false)
    expect(fake.callsOf('proxy_request')).toEqual([])

    store.setAuthToken({ token: 't' })
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: { nickname: 'n', id: 9 } } }))
    expect(await store.checkAuth()).toBe(true)
    expect(store.userInfo.id).toBe(9)

    installToast(null) // at start-up there is no notice area yet
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 1001, message: 'no such user' } }))
    expect(await store.checkAuth()).toBe(false)
    expect(store.isLogin).toBe(false)
    expect(console.error).toHaveBeenCalledWith('Token validation failed:', expect.any(Error))
  })

  it('getFingerId stores the fingerprint as decimal text and reuses it', () => {
    expect(getFingerId()).toBe('3735928559')
    localStorage.setItem('fingerprintId', '12')
    expect(getFingerId()).toBe('12')
  })
})
