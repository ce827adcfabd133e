import { errorText, invoke } from '../bridge'
import { isRecord } from '../shape'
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

// The replies that end the session: the service refused the token, it expired, or the account signed in
// elsewhere.
export type SessionEnd = 'refused' | 'expired' | 'elsewhere'

// What the REST layer needs from the rest of the page, handed in at start-up so that it imports no store,
// router or text table.
export interface ApiHooks {
  // Headers every service call carries (locale, device id), read at each call.
  serviceHeaders(): Record<string, string>
  // The bearer token, '' while signed out.
  authToken(): string
  sessionEnded(reason: SessionEnd, message: string): void
  // A refusal whose message the user is meant to see.
  refused(message: string): void
  // A request that got no answer from the service (network, time-out, proxy or server failure).
  unreachable(): void
}

const noHooks: ApiHooks = {
  serviceHeaders: () => ({}),
  authToken: () => '',
  sessionEnded: () => undefined,
  refused: () => undefined,
  unreachable: () => undefined,
}

let hooks: ApiHooks = noHooks
let apiBase = ''
let apiBaseV2 = ''

export function setApiHooks(next: ApiHooks | null): void {
  hooks = next ?? noHooks
}

export function apiHooks(): ApiHooks {
  return hooks
}

// Start-up hands the bases over once, after the configuration is normalised.
export function setRestBases(v1: string, v2: string): void {
  apiBase = v1
  apiBaseV2 = v2
}

// True when the reply is not the service's own answer: the proxy failed (network, time-out), the HTTP
// status was not 2xx, the body was no reply envelope, or the service reported its own failure (code 500).
// Such a reply says nothing about the caller's sign-in.
export function isFailedRequest(reply: ApiResult): boolean {
  if (!isRecord(reply) || typeof reply.code !== 'number') return true
  return reply.code === ResponseCode.SERVER_ERROR
}

function isFilled(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== ''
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
  return { ...(description.headers ?? {}), ...hooks.serviceHeaders() }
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

const SESSION_ENDS = new Map<unknown, SessionEnd>([
  [ResponseCode.FORBIDDEN, 'refused'],
  [ResponseCode.UNAUTHORIZED, 'expired'],
  [ResponseCode.ACCOUNT_LOGIN_ELSEWHERE, 'elsewhere'],
])

export async function authRequest(description: RequestDescription): Promise<ApiResult> {
  try {
    const headers = serviceHeaders(description)
    const token = hooks.authToken()
    if (token !== '') headers.Authorization = `Bearer ${token}`
    const reply = await requestViaProxy({ ...description, url: withBase(description.url, apiBase), headers })
    const ended = isRecord(reply) ? SESSION_ENDS.get(reply.code) : undefined
    if (ended) hooks.sessionEnded(ended, isRecord(reply) && typeof reply.message === 'string' ? reply.message : '')
    return reply
  } catch (error) {
    return { error: true, message: errorText(error) }
  }
}
