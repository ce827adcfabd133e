// Shapes shared by more than one layer (service replies, stores, pages). Nothing is imported here, so
// any module may use these without pulling another layer in.

export type Channel = 'mic' | 'system'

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

export interface UserInfo {
  nickname: string
  id: string
  acc: string
  mailAddr: string
  headImgUrl: string
  regType: number
  state?: unknown
  [member: string]: unknown
}

export interface AuthInfo {
  token: string
  [member: string]: unknown
}

export interface SystemDevice {
  id: string
  name: string
}

export interface BleDevice {
  id: string
  name: string
  address: string
  rssi: number
  connected: boolean
  battery?: number | null
}
