import { StorageKey } from '../storageKeys'
import type { LanguageListData } from '../types'

const LANGUAGE_STORAGE_KEY = StorageKey.languageStorage

function readFrom(storage: Storage): LanguageListData | undefined {
  const text = storage.getItem(LANGUAGE_STORAGE_KEY)
  if (!text) return undefined
  try {
    const parsed: unknown = JSON.parse(text)
    if (typeof parsed === 'object' && parsed !== null) {
      const lists = parsed as Partial<LanguageListData>
      if (Array.isArray(lists.source) && Array.isArray(lists.target)) return lists as LanguageListData
    }
  } catch (error) {
    console.warn('读取缓存语言列表失败:', error)
  }
  return undefined
}

export function readSessionLanguageList(): LanguageListData | undefined {
  return readFrom(sessionStorage)
}

export function readCachedLanguageList(): LanguageListData | undefined {
  return readFrom(sessionStorage) ?? readFrom(localStorage)
}

export function writeCachedLanguageList(lists: LanguageListData): void {
  const text = JSON.stringify(lists)
  sessionStorage.setItem(LANGUAGE_STORAGE_KEY, text)
  localStorage.setItem(LANGUAGE_STORAGE_KEY, text)
}
