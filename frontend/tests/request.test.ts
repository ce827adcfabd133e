import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, proxyReply } from './fakeBridge'
import { failedRequests } from './failedRequests'
import { page, setUpPage, tearDownPage } from './pageSetup'
import { checkCurrentUser, fetchLanguages, LoginApp, loginWithPhone } from '../src/api/endpoints'
import { authRequest, buildProxyRequest, requestViaProxy } from '../src/api/request'
import { ResponseCode } from '../src/api/responseCode'
import { setUiLocale } from '../src/i18n'
import { useUserInfoStore } from '../src/stores/userInfo'

const { toasts, replaced } = page

function signIn() {
  const store = useUserInfoStore()
  store.onLoginSuccess({ userInfo: { nickname: 'n', id: '7' }, auth: { token: 'tok-1' } })
  return store
}

beforeEach(() => setUpPage({ silence: ['error', 'warn'] }))
afterEach(tearDownPage)

describe('buildProxyRequest', () => {
  it.each([
    [{ url: 'u' }, { url: 'u', method: 'GET', headers: { 'x-os-type': 'pc' } }],
    [
      { url: 'u', method: 'post', headers: { 'x-os-type': 'mac', a: 'b' }, params: { q: '1' }, data: { x: 1 } },
      { url: 'u', method: 'POST', headers: { 'x-os-type': 'mac', a: 'b' }, query_params: { q: '1' }, body: { x: 1 } },
    ],
    [{ url: 'u', data: 0 }, { url: 'u', method: 'GET', headers: { 'x-os-type': 'pc' } }],
    [{ url: 'u', data: '' }, { url: 'u', method: 'GET', headers: { 'x-os-type': 'pc' } }],
  ])('%j becomes %j', (description, expected) => {
    expect(buildProxyRequest(description)).toEqual(expected)
  })
})

describe('requestViaProxy result rules', () => {
  it.each([
    ['JSON body', proxyReply(200, { body: { code: 200, data: 1 } }), { code: 200, data: 1 }],
    ['JSON without a JSON content type', proxyReply(201, { text: '{"code":200,"data":2}' }), { code: 200, data: 2 }],
    ['a body that is not JSON', proxyReply(200, { text: '<html>' }), { data: '<html>' }],
    ['an empty reply', proxyReply(204), { data: {} }],
    ['HTTP 502', proxyReply(502, { body: { code: 200 } }), { error: true, message: 'HTTP error 502' }],
    ['HTTP 401', proxyReply(401), { error: true, message: 'HTTP error 401' }],
    ['a reply of no known shape', 'garbage', { error: true }],
    ['a reply without a status', { body: { code: 200 } }, { error: true }],
  ])('%s', async (_name, reply, expected) => {
    fake.on('proxy_request', () => reply)
    expect(await requestViaProxy({ url: 'http://x' })).toEqual(expected)
  })

  it('turns a rejection into a failure without a message and does not log the request', async () => {
    fake.on('proxy_request', () => {
      throw 'error sending request for url'
    })
    const result = await requestViaProxy({ url: 'http://x/auth/login', method: 'POST', data: { password: 'secret-pw' } })
    expect(result).toEqual({ error: true })
    const logged = JSON.stringify((console.error as unknown as { mock: { calls: unknown[] } }).mock.calls)
    expect(logged).toContain('Proxy request failed:')
    expect(logged).not.toContain('secret-pw')
  })
})

describe('endpoint functions', () => {
  it('sign-in: sends the service headers and body, shows the HTTP error as a toast', async () => {
    fake.on('proxy_request', () => proxyReply(502))
    expect(await loginWithPhone({ phone: '13800000000', password: 'pw', app: LoginApp.QUORIX })).toBeUndefined()
    expect(toasts).toEqual(['HTTP error 502'])
    const request = fake.callsOf('proxy_request')[0].request as Record<string, unknown>
    expect(request).toMatchObject({
      url: 'http://svc.test/api/v1/auth/login',
      method: 'POST',
      body: { phone: '13800000000', password: 'pw', app: 'quorix' },
      headers: { 'x-os-type': 'pc', 'Accept-Language': 'zh-CN', 'device-id': '3735928559' },
    })
  })

  it('sign-in: an unreachable service gives one no-network notice; a non-JSON reply gives nothing and no toast', async () => {
    vi.useFakeTimers()
    fake.on('proxy_request', () => {
      throw 'unreachable'
    })
    expect(await loginWithPhone({ phone: '13800000000', password: 'pw', app: LoginApp.QUORIX })).toBeUndefined()
    vi.advanceTimersByTime(1000)
    expect(toasts).toEqual([NO_NETWORK])
    fake.on('proxy_request', () => proxyReply(200, { text: 'oops' }))
    expect(await loginWithPhone({ phone: '13800000000', password: 'pw', app: LoginApp.QUORIX })).toBeUndefined()
    vi.advanceTimersByTime(1000)
    expect(toasts).toEqual([NO_NETWORK])
  })

  it('languages: on the v2 base, never with the bearer token, no toast on refusal', async () => {
    signIn()
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 3002, message: 'not offered' } }))
    expect(await fetchLanguages()).toBeUndefined()
    const request = fake.callsOf('proxy_request')[0].request as { url: string; headers: Record<string, string> }
    expect(request.url).toBe('http://svc.test/api/v2/translate/languages')
    expect(request.headers.Authorization).toBeUndefined()
    expect(toasts).toEqual([])
  })

  it.each([
    ['chosen in the settings', 'en-US', 'en-US'],
    ['detected, none chosen', null, 'de-DE'],
  ])('current user: bearer token and the locale the page shows, %s', async (_name, stored, shown) => {
    signIn()
    if (stored) localStorage.setItem('app-language', stored)
    setUiLocale(shown)
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: { nickname: 'a', id: 5 } } }))
    expect(await checkCurrentUser()).toEqual({ kind: 'user', data: { nickname: 'a', id: 5 } })
    const request = fake.callsOf('proxy_request')[0].request as { url: string; headers: Record<string, string> }
    expect(request.url).toBe('http://svc.test/api/v1/auth/me')
    expect(request.headers).toMatchObject({ Authorization: 'Bearer tok-1', 'Accept-Language': shown })
  })
})

const NO_NETWORK = '当前无网络连接，请检查网络重新尝试'

describe('a request that fails is not an answer about the sign-in', () => {
  it.each(failedRequests)('%s: the token check keeps the session and gives one no-network notice', async (_name, reply) => {
    vi.useFakeTimers()
    const store = signIn()
    fake.on('proxy_request', reply)
    expect(await store.checkAuth()).toBe(false)
    expect(await store.checkAuth()).toBe(false)
    vi.advanceTimersByTime(1000)
    expect(store.isLogin).toBe(true)
    expect(JSON.parse(localStorage.getItem('authToken')!)).toEqual({ token: 'tok-1' })
    expect(replaced).toEqual([])
    expect(toasts).toEqual([NO_NETWORK])
  })

  it.each(failedRequests)('%s: the language request rejects, so the caller can tell it from an answer', async (_name, reply) => {
    fake.on('proxy_request', reply)
    await expect(fetchLanguages()).rejects.toThrow()
    expect(toasts).toEqual([])
  })

  it.each([
    ['a forced sign-out code', { code: 401, message: '' }, ['请尝试重新登录']],
    ['a refusal of the user', { code: 1001, message: 'no such user' }, ['no such user']],
    ['an answer with null data', { code: 200, data: null }, []],
    ['an answer without data', { code: 200, message: 'ok' }, []],
    ['an answer whose data is no user record', { code: 200, data: 'none' }, []],
  ])('%s from the service signs out, without a no-network notice', async (_name, body, notices) => {
    vi.useFakeTimers()
    const store = signIn()
    fake.on('proxy_request', () => proxyReply(200, { body }))
    expect(await store.checkAuth()).toBe(false)
    vi.advanceTimersByTime(1000)
    expect(store.isLogin).toBe(false)
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(toasts).toEqual(notices)
  })
})

describe('forced sign-out', () => {
  it.each([
    [403, 'refused', [], ['need login']],
    [401, 'expired', ['请尝试重新登录'], []],
    [ResponseCode.ACCOUNT_LOGIN_ELSEWHERE, 'signed in on another device', ['signed in on another device'], []],
    [ResponseCode.ACCOUNT_LOGIN_ELSEWHERE, '', ['当前无网络连接，请检查网络重新尝试'], []],
  ])('code %i signs out, replaces the route with "/" and notices %j', async (code, message, notices, warnings) => {
    vi.useFakeTimers()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const store = signIn()
    fake.on('proxy_request', () => proxyReply(200, { body: { code, message } }))
    await authRequest({ url: '/auth/me', method: 'POST' })
    expect(store.isLogin).toBe(false)
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(replaced).toEqual(['/'])
    expect(toasts).toEqual([])
    vi.advanceTimersByTime(999)
    expect(toasts).toEqual([])
    vi.advanceTimersByTime(1)
    expect(toasts).toEqual(notices)
    expect(warn.mock.calls.filter((c) => c[0] === 'need login').map((c) => c[0])).toEqual(warnings)
  })

  it('two 401 replies within a second give one toast, a second after the later one', async () => {
    vi.useFakeTimers()
    signIn()
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 401, message: '' } }))
    await authRequest({ url: '/auth/me', method: 'POST' })
    vi.advanceTimersByTime(600)
    await authRequest({ url: '/auth/me', method: 'POST' })
    vi.advanceTimersByTime(1000 - 1)
    expect(toasts).toEqual([])
    vi.advanceTimersByTime(1)
    expect(toasts).toEqual(['请尝试重新登录'])
  })

  it('HTTP status 401 is an ordinary failure', async () => {
    const store = signIn()
    fake.on('proxy_request', () => proxyReply(401))
    expect(await authRequest({ url: '/auth/me' })).toEqual({ error: true, message: 'HTTP error 401' })
    expect(store.isLogin).toBe(true)
    expect(replaced).toEqual([])
  })
})
