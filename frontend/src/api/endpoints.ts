import type { CurrentUserData, LanguageListData, SignInData } from '../types'
import { apiHooks, authRequest, isRecord, publicRequest, type ApiResult } from './request'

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

export async function loginWithPhone(body: { phone: string; password: string; app: LoginApp }): Promise<SignInData | undefined> {
  return dataOf(await publicRequest({ url: '/auth/login', method: 'POST', data: body }), true) as SignInData | undefined
}

export async function loginWithEmail(body: { email: string; password: string; app: LoginApp }): Promise<SignInData | undefined> {
  return dataOf(await publicRequest({ url: '/auth/loginByEmail', method: 'POST', data: body }), true) as SignInData | undefined
}

export async function fetchCurrentUser(): Promise<CurrentUserData | undefined> {
  return dataOf(await authRequest({ url: '/auth/me', method: 'POST' }), true) as CurrentUserData | undefined
}

export async function fetchLanguages(): Promise<LanguageListData | undefined> {
  return dataOf(await publicRequest({ url: '/translate/languages', method: 'GET' }, 'v2'), false) as
    | LanguageListData
    | undefined
}
