import { fetchLanguages } from '../api/endpoints'
import type { LanguageItem, LanguageListData } from '../types'
import { readCachedLanguageList, writeCachedLanguageList } from './languageStorage'

export { readCachedLanguageList } from './languageStorage'

export const builtinLanguageLabels: Record<string, Record<string, string>> = {
  zh: { 'zh-CN': '中文(简体)', 'en-US': 'Chinese (Simplified)', 'de-DE': 'Chinesisch (vereinfacht)', 'fr-FR': 'Chinois (simplifie)' },
  'zh-CN': { 'zh-CN': '中文(简体)', 'en-US': 'Chinese (Simplified)', 'de-DE': 'Chinesisch (vereinfacht)', 'fr-FR': 'Chinois (simplifie)' },
  en: { 'zh-CN': '英语', 'en-US': 'English', 'de-DE': 'Englisch', 'fr-FR': 'Anglais' },
  'en-US': { 'zh-CN': '英语', 'en-US': 'English', 'de-DE': 'Englisch', 'fr-FR': 'Anglais' },
  yue: { 'zh-CN': '粤语', 'en-US': 'Cantonese', 'de-DE': 'Kantonesisch', 'fr-FR': 'Cantonais' },
}

export const rtlLanguages = ['ar', 'he', 'fa', 'ur', 'ar-SA', 'he-IL', 'fa-IR', 'ur-PK']

export function isRtlLanguage(key: string): boolean {
  return rtlLanguages.includes(key)
}

export function textDirection(key: string): 'rtl' | 'ltr' {
  return isRtlLanguage(key) ? 'rtl' : 'ltr'
}

type Translate = (key: string) => string

function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined
}

function findCachedItem(key: string): LanguageItem | undefined {
  const lists = readCachedLanguageList()
  if (!lists) return undefined
  return [...lists.source, ...lists.target].find((item) => item && item.key === key)
}

export function languageLabel(key: string, locale: string, translate?: Translate): string {
  const item = findCachedItem(key)
  if (item) {
    const label = nonEmpty(item.i18n?.name?.[locale]) ?? nonEmpty(item.nativeName) ?? nonEmpty(item.name)
    if (label) return label
  }
  const builtin = builtinLanguageLabels[key]?.[locale]
  if (key === 'zh' || key === 'zh-CN') return nonEmpty(translate?.('language.chinese')) ?? builtin ?? '中文(简体)'
  if (key === 'en' || key === 'en-US') return nonEmpty(translate?.('language.english')) ?? builtin ?? '英语'
  return builtin ?? key
}

function offersDefaultModel(item: LanguageItem): boolean {
  return Array.isArray(item?.model) && item.model.includes('default')
}

export async function initLanguageList(): Promise<LanguageListData | undefined> {
  try {
    const data = await fetchLanguages()
    if (!data) return undefined
    if (!Array.isArray(data.source) || !Array.isArray(data.target)) {
      throw new TypeError('language list reply lacks its source or target list')
    }
    const lists: LanguageListData = {
      ...data,
      source: data.source.filter(offersDefaultModel),
      target: data.target.filter(offersDefaultModel),
    }
    writeCachedLanguageList(lists)
    return lists
  } catch (error) {
    console.error('初始化语言列表失败:', error)
    throw error
  }
}
