import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, proxyReply } from './fakeBridge'
import {
  configLookupUrls,
  defaultServerConfig,
  getApiUrl,
  getApiUrlV2,
  getSocketUrl,
  loadServerConfig,
  normalizeServerConfig,
  resetServerConfigForTests,
} from '../src/config/serverConfig'

type Answer = unknown | 'hang' | 'reject'

function answerLookups(first: Answer, second: Answer) {
  fake.on('proxy_request', (args) => {
    const request = args.request as { url: string }
    const answer = request.url === configLookupUrls[0] ? first : second
    if (answer === 'hang') return new Promise(() => undefined)
    if (answer === 'reject') throw 'error sending request'
    return answer
  })
}

const record = { apiUrl: 'https://api.example.test/api/v1', socketUrl: 'wss://ws.example.test/api/v1', ip: '10.0.0.1' }

beforeEach(() => {
  fake.reset()
  resetServerConfigForTests()
  vi.spyOn(console, 'log').mockImplementation(() => undefined)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('loadServerConfig', () => {
  it('takes the first record and never asks the second host; sends only the OS header', async () => {
    answerLookups(proxyReply(200, { body: { code: 200, data: record } }), 'reject')
    expect(await loadServerConfig()).toEqual(record)
    const requests = fake.callsOf('proxy_request').map((a) => a.request)
    expect(requests).toEqual([{ url: configLookupUrls[0], method: 'GET', headers: { 'x-os-type': 'pc' } }])
  })

  it('moves on after code 500 without a warning line', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    answerLookups(proxyReply(200, { body: { code: 500, data: null, message: 'x' } }), proxyReply(200, { body: { code: 200, data: record } }))
    expect(await loadServerConfig()).toEqual(record)
    expect(fake.callsOf('proxy_request')).toHaveLength(2)
    expect(warn).not.toHaveBeenCalled()
  })

  it.each([
    ['null data', { code: 200, data: null }],
    ['zero data', { code: 200, data: 0 }],
    ['text data', { code: 200, data: 'api.example.test' }],
    ['list data', { code: 200, data: [1, 2] }],
    ['code as text', { code: '200', data: record }],
  ])('treats %s as no record and falls back to the defaults', async (_name, body) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    answerLookups(proxyReply(200, { body }), proxyReply(200, { text: 'not json at all' }))
    expect(await loadServerConfig()).toEqual(defaultServerConfig)
    expect(warn).toHaveBeenCalledWith('获取服务器配置失败，使用默认配置:', expect.objectContaining({ message: '所有配置接口都请求失败' }))
  })

  it('gives up on a host that does not answer within 8000 ms and writes the warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    answerLookups('hang', proxyReply(200, { body: { code: 200, data: record } }))
    vi.useFakeTimers()
    let result: unknown
    void loadServerConfig().then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(7999)
    expect(result).toBeUndefined()
    expect(fake.callsOf('proxy_request')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await vi.waitFor(() => expect(result).toEqual(record))
    expect(warn).toHaveBeenCalledWith('配置接口失败，切换下一个：', configLookupUrls[0], expect.any(Error))
  })
})

describe('normalizeServerConfig', () => {
  it('completes bare host names of the defaults', () => {
    normalizeServerConfig({ apiUrl: ' api.example.test ', socketUrl: 'ws.example.test', ip: '127.0.0.1', countryCode: 'CN' })
    expect(getApiUrl()).toBe('https://api.example.test/api/v1')
    expect(getApiUrlV2()).toBe('https://api.example.test/api/v2')
    expect(getSocketUrl()).toBe('wss://ws.example.test/api/v1')
  })

  it('only trims a full address and replaces its first "v1" wherever it stands', () => {
    normalizeServerConfig({ apiUrl: '  https://v1.example.test/api/v1  ' })
    expect(getApiUrl()).toBe('https://v1.example.test/api/v1')
    expect(getApiUrlV2()).toBe('https://v2.example.test/api/v1')
  })

  it('treats an https socket address as a bare host and leaves a missing socket address empty', () => {
    normalizeServerConfig({ socketUrl: 'https://ws.example.test' })
    expect(getSocketUrl()).toBe('wss://https://ws.example.test/api/v1')
    resetServerConfigForTests()
    normalizeServerConfig({ apiUrl: 'http://127.0.0.1:18680/api/v1' })
    expect(getSocketUrl()).toBe('')
    expect(getApiUrl()).toBe('http://127.0.0.1:18680/api/v1')
  })

  it('merges further members and drops addresses that are not texts', () => {
    const result = normalizeServerConfig({ apiUrl: 42, socketUrl: { x: 1 }, region: 'eu' })
    expect(result.apiUrl).toBe('')
    expect(result.socketUrl).toBe('')
    expect(result.region).toBe('eu')
  })
})
