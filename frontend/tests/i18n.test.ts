import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, proxyReply } from './fakeBridge'
import { setUpPage, tearDownPage } from './pageSetup'
import { createAppI18n, messages } from '../src/i18n'
import { detectUiLocale, getStoredLocale } from '../src/i18n/locale'
import { initLanguageList, languageLabel, readCachedLanguageList, textDirection } from '../src/i18n/languages'

function keysOf(table: Record<string, Record<string, string>>): string[] {
  return Object.entries(table).flatMap(([group, entries]) => Object.keys(entries).map((k) => `${group}.${k}`))
}

const item = (key: string, model: string[], extra: Record<string, unknown> = {}) => ({ key, name: key, model, ...extra })

beforeEach(() => setUpPage({ silence: ['warn', 'error'] }))
afterEach(tearDownPage)

describe('message tables', () => {
  it('hold 146, 146, 144 and 142 keys, the gaps being exactly the listed ones', () => {
    const zh = keysOf(messages['zh-CN'])
    expect(zh).toHaveLength(146)
    expect(keysOf(messages['en-US']).sort()).toEqual([...zh].sort())
    const missing = (locale: 'de-DE' | 'fr-FR') => zh.filter((k) => !keysOf(messages[locale]).includes(k)).sort()
    expect(keysOf(messages['de-DE'])).toHaveLength(144)
    expect(missing('de-DE')).toEqual(['login.enterAccount', 'login.invalidAccount'])
    expect(keysOf(messages['fr-FR'])).toHaveLength(142)
    expect(missing('fr-FR')).toEqual([
      'bluetooth.bluetoothNotReady',
      'bluetooth.wakeUpDeviceAndRetry',
      'login.enterAccount',
      'login.invalidAccount',
    ])
  })

  it('every text compiles, fills its placeholders and missing keys fall back to Chinese', () => {
    const i18n = createAppI18n()
    const t = i18n.global.t
    for (const locale of Object.keys(messages)) {
      i18n.global.locale.value = locale as 'zh-CN'
      for (const key of keysOf(messages['zh-CN'])) expect(t(key, { error: 'E', count: 3, channel: 'C' })).not.toBe(key)
    }
    i18n.global.locale.value = 'de-DE'
    expect(t('login.invalidAccount')).toBe('请输入有效的手机号或邮箱')
    i18n.global.locale.value = 'en-US'
    expect(t('main.stopFailed', { error: 'boom' })).toBe('Failed to stop: boom')
    expect(t('bluetooth.foundDevices', { count: 2 })).toBe('Found 2 device(s)')
    expect(t('audio.unknownChannel', { channel: 'x' })).toBe('Unknown audio channel: x')
  })
})

describe('locales', () => {
  it('stored locale defaults to zh-CN', () => {
    expect(getStoredLocale()).toBe('zh-CN')
    localStorage.setItem('app-language', 'en-US')
    expect(getStoredLocale()).toBe('en-US')
  })

  it.each([
    ['en-US', null, 'en-US'],
    ['de-DE', null, 'de-DE'],
    ['zh-TW', null, 'zh-CN'],
    ['de-DE', 'en-US', 'en-US'],
  ])('a page on a %s system with %s chosen starts in %s, and stores nothing', (system, stored, locale) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(system)
    if (stored) localStorage.setItem('app-language', stored)
    expect(createAppI18n().global.locale.value).toBe(locale)
    expect(localStorage.getItem('app-language')).toBe(stored)
  })

  it.each([
    ['zh-TW', 'zh-CN'],
    ['DE-at', 'de-DE'],
    ['fr', 'fr-FR'],
    ['ja-JP', 'en-US'],
    ['es-ES', 'en-US'],
    ['ko-KR', 'en-US'],
  ])('system language %s gives %s', (language, locale) => {
    expect(detectUiLocale(language)).toBe(locale)
  })

  it('a system language listed in the session copy of the lists becomes the locale, exactly as written', () => {
    sessionStorage.setItem('languageStorage', JSON.stringify({ source: [item('ko-KR', ['default'])], target: [] }))
    expect(detectUiLocale('ko-KR')).toBe('ko-KR')
    expect(detectUiLocale('ko-kr')).toBe('en-US')
    sessionStorage.clear()
    localStorage.setItem('languageStorage', JSON.stringify({ source: [item('ko-KR', ['default'])], target: [] }))
    expect(detectUiLocale('ko-KR')).toBe('en-US')
  })
})

describe('languageLabel and textDirection', () => {
  // The texts of a Chinese interface.
  const t = (key: string) => {
    const zh = createAppI18n()
    zh.global.locale.value = 'zh-CN'
    return zh.global.t(key)
  }

  it('uses the built-in names without lists and the key as the last resort', () => {
    expect(languageLabel('yue', 'en-US')).toBe('Cantonese')
    expect(languageLabel('zh', 'fr-FR')).toBe('Chinois (simplifie)')
    expect(languageLabel('en', 'xx-XX')).toBe('英语')
    expect(languageLabel('tlh', 'en-US')).toBe('tlh')
  })

  it('prefers the translate function for zh and en', () => {
    const i18n = createAppI18n()
    i18n.global.locale.value = 'de-DE'
    expect(languageLabel('en', 'de-DE', (k) => i18n.global.t(k))).toBe('English')
    expect(languageLabel('zh', 'de-DE', (k) => i18n.global.t(k))).toBe('Chinesisch')
    expect(t('language.chinese')).toBe('中文')
  })

  it('reads the cached lists: locale name, then native name, then name', () => {
    localStorage.setItem(
      'languageStorage',
      JSON.stringify({
        source: [item('fr', ['default'], { nativeName: 'Français', i18n: { name: { 'zh-CN': '法语' } } })],
        target: [item('en', ['default'], { name: 'English (list)' })],
      }),
    )
    expect(languageLabel('fr', 'zh-CN')).toBe('法语')
    expect(languageLabel('fr', 'en-US')).toBe('Français')
    expect(languageLabel('en', 'en-US')).toBe('English (list)')
  })

  it.each([
    ['ar', 'rtl'],
    ['he-IL', 'rtl'],
    ['ar-EG', 'ltr'],
    ['en', 'ltr'],
  ])('%s is written %s', (key, direction) => {
    expect(textDirection(key)).toBe(direction)
  })
})

describe('cached language lists', () => {
  it('skips a session copy that does not parse (one log line) and uses the local one', () => {
    sessionStorage.setItem('languageStorage', '{broken')
    localStorage.setItem('languageStorage', JSON.stringify({ source: [], target: [], extra: 1 }))
    expect(readCachedLanguageList()).toEqual({ source: [], target: [], extra: 1 })
    expect(console.warn).toHaveBeenCalledTimes(1)
    expect(console.warn).toHaveBeenCalledWith('读取缓存语言列表失败:', expect.any(Error))
  })

  it('skips copies without both lists and gives nothing when none fits', () => {
    sessionStorage.setItem('languageStorage', JSON.stringify({ source: [] }))
    localStorage.setItem('languageStorage', 'null')
    expect(readCachedLanguageList()).toBeUndefined()
  })

  it('initLanguageList keeps only items with the default model, carries other members and stores both copies', async () => {
    const data = { source: [item('zh', ['default', 'pro']), item('yue', ['pro'])], target: [item('en', ['pro'])], version: 3 }
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data } }))
    const lists = await initLanguageList()
    expect(lists).toEqual({ source: [data.source[0]], target: [], version: 3 })
    expect(JSON.parse(sessionStorage.getItem('languageStorage')!)).toEqual(lists)
    expect(JSON.parse(localStorage.getItem('languageStorage')!)).toEqual(lists)
  })

  it('initLanguageList: no data stores nothing; a failed request or a reply without lists rejects after its log line', async () => {
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 3002 } }))
    expect(await initLanguageList()).toBeUndefined()
    expect(localStorage.getItem('languageStorage')).toBeNull()
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 500 } }))
    await expect(initLanguageList()).rejects.toThrow()
    expect(localStorage.getItem('languageStorage')).toBeNull()
    fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data: { source: 'x' } } }))
    await expect(initLanguageList()).rejects.toThrow()
    expect(console.error).toHaveBeenCalledWith('初始化语言列表失败:', expect.any(Error))
  })
})
