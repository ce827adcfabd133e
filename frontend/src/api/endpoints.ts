import type { CurrentUserData, LanguageListData, SignInData } from '../types'
import { isRecord } from '../shape'
import { apiHooks, authRequest, isFailedRequest, publicRequest, type ApiResult } from './request'

export enum LoginApp {
  QUORIX = 'quorix',
}

// The reply's data on code 200, else nothing; `showRefusal` hands the service's message to the refusal hook.
function dataOf(reply: ApiResult, showRefusal: boolean): Record<string, unknown> | undefined {
  if (isRecord(reply) && reply.code === 200) return isRecord(reply.data) ? reply.data : undefined
  if (showRefusal && isRecord(reply) && typeof reply.message === 'string' && reply.message !== '') {
    apiHooks().refused(reply.message)
  }
  return undefined
}

// A sign-in that never reached the service: the proxy rejected without a text of its own to show.
function signInReply(reply: ApiResult): SignInData | undefined {
  if (isRecord(reply) && reply.error === true && reply.message === undefined) apiHooks().unreachable()
  return dataOf(reply, true) as SignInData | undefined
}

export async function loginWithPhone(body: { phone: string; password: string; app: LoginApp }): Promise<SignInData | undefined> {
  return signInReply(await publicRequest({ url: '/auth/login', method: 'POST', data: body }))
}

export async function loginWithEmail(body: { email: string; password: string; app: LoginApp }): Promise<SignInData | undefined> {
  return signInReply(await publicRequest({ url: '/auth/loginByEmail', method: 'POST', data: body }))
}

// What the current-user request learnt: the user, that the service no longer accepts the sign-in, or
// nothing at all because the request failed (then the sign-in stands and one notice says so).
export type CurrentUserCheck =
  | { kind: 'user'; data: CurrentUserData }
  | { kind: 'signedOut' }
  | { kind: 'failed' }

export async function checkCurrentUser(): Promise<CurrentUserCheck> {
  const reply = await authRequest({ url: '/auth/me', method: 'POST' })
  // An envelope is the service's answer, whatever its data: code 200 without a user signs out too.
  if (isFailedRequest(reply)) {
    apiHooks().unreachable()
    return { kind: 'failed' }
  }
  const data = dataOf(reply, true)
  return data ? { kind: 'user', data: data as CurrentUserData } : { kind: 'signedOut' }
}

// Thrown by `fetchLanguages` when the request failed, so that the caller can tell it from an answer
// without data.
export class ServiceUnreachableError extends Error {
  constructor() {
    super('the language request got no answer from the service')
    this.name = 'ServiceUnreachableError'
  }
}

export async function fetchLanguages(): Promise<LanguageListData | undefined> {
  const reply = await publicRequest({ url: '/translate/languages', method: 'GET' }, 'v2')
  if (isFailedRequest(reply)) throw new ServiceUnreachableError()
  return dataOf(reply, false) as LanguageListData | undefined
}
