import { invoke } from '../bridge'
import { i18n } from '../i18n'
import { getStoredLocale } from '../i18n/locale'
import { replaceRoute } from '../router/navigation'
import { useUserInfoStore } from '../stores/userInfo'
import { getFingerId } from '../utils/fingerprint'
import { showToast } from '../utils/toast'
import { ResponseCode } from './responseCode'

export interface RequestDescription {
  url: string
  method?: string
  headers?: Record<string, string>
  params?: Record<string, string>
  data?: unknown
}

export interface ProxyRequest {
  url: string
  method: string
  headers: Record<string, string>
  query_params?: Record<string, string>
  body?: unknown
}

interface ProxyResponse {
  status: number
  headers?: Record<string, string>
  body?: unknown
  text?: string | null
  error?: string | null
}

export interface FailureResult {
  error: true
  message?: string
}

export interface ReplyEnvelope<T = unknown> {
  code: number
  data: T
  message?: string
}

// Whatever the service sent, or the failure result; callers look at `code` before trusting it.
export type ApiResult = Record<string, unknown> | FailureResult | unknown

export type ApiVersion = 'v1' | 'v2'

export const SERVICE_NOTICE_DELAY_MS = 1000

let apiBase = ''
let apiBaseV2 = ''

// Start-up hands the bases over once, after the configuration is normalised.
export function setRestBases(v1: string, v2: string): void {
  apiBase = v1
  apiBaseV2 = v2
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function isFilled(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== ''
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export function buildProxyRequest(description: RequestDescription): ProxyRequest {
  const request: ProxyRequest = {
    url: description.url,
    method: (description.method ?? 'GET').toUpperCase(),
    headers: { 'x-os-type': 'pc', ...(description.headers ?? {}) },
  }
  if (description.params !== undefined) request.query_params = description.params
  if (isFilled(description.data)) request.body = description.data
  return request
}

function readProxyResponse(response: unknown): ApiResult {
  if (!isRecord(response) || typeof response.status !== 'number') return { error: true }
  const reply = response as unknown as ProxyResponse
  if (reply.status < 200 || reply.status > 299) return { error: true, message: `HTTP error ${reply.status}` }
  if (isFilled(reply.body)) return reply.body
  if (typeof reply.text === 'string' && reply.text !== '') {
    try {
      return JSON.parse(reply.text)
    } catch {
      return { data: reply.text }
    }
  }
  return { data: {} }
}

export async function requestViaProxy(description: RequestDescription): Promise<ApiResult> {
  let response: unknown
  try {
    response = await invoke('proxy_request', { request: buildProxyRequest(description) })
  } catch (error) {
    // The rejection text names the failure only; the request (and any password in it) is not logged.
    console.error('Proxy request failed:', error)
    return { error: true }
  }
  return readProxyResponse(response)
}

function serviceHeaders(description: RequestDescription): Record<string, string> {
  return {
    ...(description.headers ?? {}),
    'Accept-Language': getStoredLocale(),
    'device-id': getFingerId(),
  }
}

function withBase(url: string, base: string): string {
  return url.startsWith('http') ? url : base + url
}

export async function publicRequest(description: RequestDescription, version: ApiVersion = 'v1'): Promise<ApiResult> {
  let prepared: RequestDescription
  try {
    const base = version === 'v2' ? apiBaseV2 : apiBase
    prepared = { ...description, url: withBase(description.url, base), headers: serviceHeaders(description) }
  } catch (error) {
    return { error: true, message: errorText(error) }
  }
  return requestViaProxy(prepared)
}

function forceSignOut(): void {
  useUserInfoStore().clearUserInfo()
  replaceRoute('/')
}

export async function authRequest(description: RequestDescription): Promise<ApiResult> {
  try {
    const headers = serviceHeaders(description)
    const store = useUserInfoStore()
    if (store.isLogin) headers.Authorization = `Bearer ${store.getUserToken}`
    const reply = await requestViaProxy({ ...description, url: withBase(description.url, apiBase), headers })
    const code = isRecord(reply) ? reply.code : undefined
    if (code === ResponseCode.FORBIDDEN) {
      console.warn('need login')
      forceSignOut()
    } else if (code === ResponseCode.UNAUTHORIZED) {
      showServiceNotice(i18n.global.t('supplement.loginAgain'))
      forceSignOut()
    } else if (code === ResponseCode.ACCOUNT_LOGIN_ELSEWHERE) {
      const message = isRecord(reply) && typeof reply.message === 'string' ? reply.message : ''
      showServiceNotice(message)
      forceSignOut()
    }
    return reply
  } catch (error) {
    return { error: true, message: errorText(error) }
  }
}

// One toast for a burst of service notices: the last text wins once the burst has been quiet for a second.
let noticeTimer: ReturnType<typeof setTimeout> | null = null

export function showServiceNotice(text?: string | null): void {
  if (noticeTimer !== null) clearTimeout(noticeTimer)
  noticeTimer = setTimeout(() => {
    noticeTimer = null
    const shown = typeof text === 'string' && text !== '' ? text : i18n.global.t('supplement.noNetWork')
    try {
      showToast(shown)
    } catch (error) {
      console.warn('Service notice not shown:', error)
    }
  }, SERVICE_NOTICE_DELAY_MS)
}
