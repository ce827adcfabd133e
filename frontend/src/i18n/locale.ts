import { StorageKey } from '../storageKeys'
import { readSessionLanguageList } from './languageStorage'

export const UiLocale = {
  ZHCN: 'zh-CN',
  ENUS: 'en-US',
  DEDE: 'de-DE',
  FRFR: 'fr-FR',
} as const
export type UiLocale = (typeof UiLocale)[keyof typeof UiLocale]

export const FALLBACK_LOCALE: UiLocale = UiLocale.ZHCN
const LOCALE_KEY = StorageKey.appLanguage

// The locale the user chose in the settings, else the fallback (also while the interface shows a detected one).
export function getStoredLocale(): string {
  return localStorage.getItem(LOCALE_KEY) || FALLBACK_LOCALE
}

export function storeLocale(locale: string): void {
  localStorage.setItem(LOCALE_KEY, locale)
}

export function hasStoredLocale(): boolean {
  return !!localStorage.getItem(LOCALE_KEY)
}

function preferredLanguage(): string {
  return navigator.language || (navigator.languages && navigator.languages[0]) || ''
}

export function detectUiLocale(language: string = preferredLanguage()): string {
  const lower = language.toLowerCase()
  if (lower.startsWith('zh')) return UiLocale.ZHCN
  if (lower.startsWith('de')) return UiLocale.DEDE
  if (lower.startsWith('fr')) return UiLocale.FRFR
  if (lower.startsWith('es') || lower.startsWith('it') || lower.startsWith('ja')) return UiLocale.ENUS
  const cached = readSessionLanguageList()
  if (cached && cached.source.some((item) => item && item.key === language)) return language
  return UiLocale.ENUS
}

// The locale a window starts in: the user's choice, else the system's.
export function initialUiLocale(): string {
  return hasStoredLocale() ? getStoredLocale() : detectUiLocale()
}
