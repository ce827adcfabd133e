import { requestViaProxy } from '../api/request'
import { isRecord } from '../shape'

export interface ServerConfig {
  apiUrl: string
  apiUrlV2: string
  socketUrl: string
  ip: string
  countryCode: string
  [key: string]: unknown
}

// Build settings: a deployment sets these when it builds the front end.
function listSetting(value: string | undefined, fallback: string[]): string[] {
  const items = (value ?? '').split(',').map((s) => s.trim()).filter(Boolean)
  return items.length > 0 ? items : fallback
}

export const configLookupUrls: string[] = listSetting(import.meta.env.VITE_CONFIG_LOOKUP_URLS, [
  'http://127.0.0.1:18680/api/v1/config/baseUrl',
  'http://localhost:18680/api/v1/config/baseUrl',
])

export const defaultServerConfig: Readonly<Partial<ServerConfig>> = Object.freeze({
  apiUrl: import.meta.env.VITE_DEFAULT_API_URL || 'http://127.0.0.1:18680/api/v1',
  socketUrl: import.meta.env.VITE_DEFAULT_SOCKET_URL || 'ws://127.0.0.1:18680/api/v1',
  ip: '127.0.0.1',
  countryCode: 'CN',
})

export const CONFIG_LOOKUP_TIMEOUT_MS = 8000

const serverConfig: ServerConfig = { apiUrl: '', apiUrlV2: '', socketUrl: '', ip: '', countryCode: '' }

export function getServerConfig(): Readonly<ServerConfig> { return serverConfig }
export function getApiUrl(): string { return serverConfig.apiUrl }
export function getApiUrlV2(): string { return serverConfig.apiUrlV2 }
export function getSocketUrl(): string { return serverConfig.socketUrl }

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timeout of ${ms}ms exceeded`)), ms)
    promise.then(
      (v) => { clearTimeout(timer); resolve(v) },
      (e) => { clearTimeout(timer); reject(e) },
    )
  })
}

async function lookupConfig(timeoutMs: number): Promise<Record<string, unknown>> {
  for (const url of configLookupUrls) {
    console.log('正在尝试获取配置：', url)
    try {
      const reply = await withTimeout(requestViaProxy({ url, method: 'GET' }), timeoutMs)
      // Only a record counts: a text or a list cannot be a configuration.
      if (isRecord(reply) && reply.code === 200 && isRecord(reply.data)) return reply.data
    } catch (error) {
      console.warn('配置接口失败，切换下一个：', url, error)
    }
  }
  throw new Error('所有配置接口都请求失败')
}

export async function loadServerConfig(timeoutMs = CONFIG_LOOKUP_TIMEOUT_MS): Promise<Record<string, unknown>> {
  try {
    return await lookupConfig(timeoutMs)
  } catch (error) {
    console.warn('获取服务器配置失败，使用默认配置:', error)
    return { ...defaultServerConfig }
  }
}

const ADDRESS_KEYS = ['apiUrl', 'apiUrlV2', 'socketUrl', 'ip', 'countryCode'] as const

export function normalizeServerConfig(record: Record<string, unknown>): Readonly<ServerConfig> {
  const copy: Record<string, unknown> = { ...record }
  // The addresses are texts everywhere they are used; a member of another type is left out.
  for (const key of ADDRESS_KEYS) if (key in copy && typeof copy[key] !== 'string') delete copy[key]

  if (typeof copy.apiUrl === 'string' && copy.apiUrl !== '') {
    let apiUrl = copy.apiUrl.trim()
    if (!apiUrl.startsWith('http://') && !apiUrl.startsWith('https://')) apiUrl = `https://${apiUrl}/api/v1`
    copy.apiUrl = apiUrl
    copy.apiUrlV2 = apiUrl.replace('v1', 'v2')
  }
  if (typeof copy.socketUrl === 'string' && copy.socketUrl !== '') {
    let socketUrl = copy.socketUrl.trim()
    if (!socketUrl.startsWith('ws://') && !socketUrl.startsWith('wss://')) socketUrl = `wss://${socketUrl}/api/v1`
    copy.socketUrl = socketUrl
  }
  Object.assign(serverConfig, copy)
  return serverConfig
}

// Tests only: back to the empty record of a fresh page.
export function resetServerConfigForTests(): void {
  for (const key of Object.keys(serverConfig)) delete serverConfig[key]
  Object.assign(serverConfig, { apiUrl: '', apiUrlV2: '', socketUrl: '', ip: '', countryCode: '' })
}
