import { createI18n } from 'vue-i18n'
import deDE from './locales/de-DE'
import enUS from './locales/en-US'
import frFR from './locales/fr-FR'
import zhCN from './locales/zh-CN'
import { FALLBACK_LOCALE, initialUiLocale } from './locale'

export const messages = {
  'zh-CN': zhCN,
  'en-US': enUS,
  'de-DE': deDE,
  'fr-FR': frFR,
}

export function createAppI18n() {
  return createI18n({
    legacy: false,
    // Both windows, and the service's texts, speak the locale the user chose, else the system's.
    locale: initialUiLocale(),
    fallbackLocale: FALLBACK_LOCALE,
    messages,
    // Missing keys fall back to Chinese by design; no console noise for it.
    missingWarn: false,
    fallbackWarn: false,
  })
}

// One instance per page, created when the page's script loads.
export const i18n = createAppI18n()

export function setUiLocale(locale: string): void {
  ;(i18n.global.locale as unknown as { value: string }).value = locale
}

export function currentUiLocale(): string {
  return (i18n.global.locale as unknown as { value: string }).value
}
