import { showToast } from '../utils/toast'
import { authRequest, isRecord, publicRequest, type ApiResult } from './request'

export enum LoginApp {
  QUORIX = 'quorix',
}

export interface SignInData {
  token: string
  nickname?: string
  id?: string | number
  acc?: string
  mailAddr?: string
  headImgUrl?: string
  regType?: number
  state?: unknown
}

export type CurrentUserData = Omit<SignInData, 'token'>

export interface LanguageItem {
  key: string
  name?: string
  nativeName?: string
  model?: string[]
  i18n?: { name?: Record<string, string> }
  [member: string]: unknown
}

export interface LanguageListData {
  source: LanguageItem[]
  target: LanguageItem[]
  [member: string]: unknown
}

// The reply's data on code 200, else nothing; `toastFailure` shows the service's message on a refusal.
function dataOf(reply: ApiResult, toastFailure: boolean): Record<string, unknown> | undefined {
  if (isRecord(reply) && reply.code === 200) return isRecord(reply.data) ? reply.data : undefined
  if (toastFailure && isRecord(reply) && typeof reply.message === 'string' && reply.message !== '') {
    showToast(reply.message)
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
