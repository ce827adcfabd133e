import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fake, proxyReply } from './fakeBridge'
import { failedRequests } from './failedRequests'
import { keep, page, setUpPage, tearDownPage, unmount } from './pageSetup'
import LanguageSettingCard from '../src/components/LanguageSettingCard.vue'
import { i18n, setUiLocale } from '../src/i18n'
import { useUserInfoStore } from '../src/stores/userInfo'

interface Item {
  key: string
  name?: string
  nativeName?: string
  model: string[]
  i18n?: { name: Record<string, string> }
}

function item(key: string, name: string, nativeName: string, zh?: string): Item {
  return { key, name, nativeName, model: ['default'], i18n: { name: zh ? { 'zh-CN': zh, 'en-US': name } : { 'en-US': name } } }
}

const EN = item('en', 'English', 'English', '英语')
const FR = item('fr', 'French', 'Français', '法语')
const DE = item('de', 'German', 'Deutsch', '德语')
const ZH = item('zh', 'Chinese (Simplified)', '中文(简体)', '中文(简体)')
const LISTS = { source: [ZH, EN, FR, DE], target: [EN, FR, DE, ZH] }

const { toasts } = page

function serveLists(data: unknown = LISTS) {
  fake.on('proxy_request', () => proxyReply(200, { body: { code: 200, data } }))
}

// A language request that answers only when the test says so.
function holdLists(): () => void {
  let answer: (v: unknown) => void = () => undefined
  fake.on('proxy_request', () => new Promise((r) => (answer = r)))
  return () => answer(proxyReply(200, { body: { code: 200, data: LISTS } }))
}

const requests = () => fake.callsOf('proxy_request').length

async function mountCard() {
  const wrapper = keep(mount(LanguageSettingCard, { global: { plugins: [i18n] }, attachTo: document.body }))
  await flushPromises()
  return wrapper
}

const picker = () => document.querySelector('.dialog-body .picker')
const rowNames = () => [...document.querySelectorAll('.picker-row .picker-name')].map((e) => e.textContent)
const rowOf = (key: string) => document.querySelector(`.picker-row[data-key="${key}"]`) as HTMLElement
const selectName = (w: VueWrapper, side: 'source' | 'target') => w.find(`[data-side="${side}"] .language-name`).text()

async function openPicker(w: VueWrapper, side: 'source' | 'target') {
  await w.find(`[data-side="${side}"]`).trigger('click')
  await flushPromises()
}

async function typeSearch(text: string) {
  const input = document.querySelector('.picker-input') as HTMLInputElement
  input.value = text
  input.dispatchEvent(new Event('input'))
  await nextTick()
}

async function closePickerBy(css: string) {
  ;(document.querySelector(css) as HTMLElement).click()
  await nextTick()
  expect(picker()).toBeNull()
}

const broadcasts = () =>
  fake
    .callsOf('event.emit')
    .filter((a) => a.event === 'language_change' || a.event === 'translation_language_changed')
    .map((a) => [a.event, a.payload])

beforeEach(() => setUpPage({ locale: 'zh-CN' }))
afterEach(tearDownPage)

describe('language card: what it shows', () => {
  it('shows the title, labels, display names and tags; the picker has its title, placeholder, focus and marks', async () => {
    serveLists()
    const w = await mountCard()
    expect(w.find('.card-title').text()).toBe('翻译语言')
    expect(w.findAll('.language-small').map((e) => e.text())).toEqual(['源语言', '目标语言'])
    expect([selectName(w, 'source'), selectName(w, 'target')]).toEqual(['中文(简体)', '英语'])
    expect(w.findAll('.language-tag').map((e) => e.text())).toEqual(['专业', '实时'])
    expect(w.findAll('.language-arrow')).toHaveLength(2)

    await openPicker(w, 'target')
    expect(document.querySelector('.picker-title')?.textContent).toBe('选择目标语言')
    const input = document.querySelector('.picker-input') as HTMLInputElement
    expect(input.placeholder).toBe('搜索语言')
    expect(document.activeElement).toBe(input)
    expect(rowOf('en').classList.contains('is-current')).toBe(true)
    expect(rowOf('en').querySelector('.picker-check')).not.toBeNull()
    expect(document.querySelectorAll('.picker-check')).toHaveLength(1)

    rowOf('fr').dispatchEvent(new MouseEvent('mouseenter'))
    await nextTick()
    expect(rowOf('fr').classList.contains('is-hovered')).toBe(true)
    rowOf('fr').dispatchEvent(new MouseEvent('mouseleave'))
    await nextTick()
    expect(document.querySelectorAll('.is-hovered')).toHaveLength(0)

    await closePickerBy('.picker-close')
    await openPicker(w, 'source')
    expect(document.querySelector('.picker-title')?.textContent).toBe('选择源语言')
    expect(rowOf('zh').classList.contains('is-current')).toBe(true)
  })

  it('closing by the icon or the backdrop clears the search text and the pointer mark', async () => {
    serveLists()
    const w = await mountCard()
    for (const closer of ['.picker-close', '.dialog-overlay']) {
      await openPicker(w, 'source')
      await typeSearch('fr')
      rowOf('fr').dispatchEvent(new MouseEvent('mouseenter'))
      await nextTick()
      await closePickerBy(closer)
      await openPicker(w, 'source')
      expect((document.querySelector('.picker-input') as HTMLInputElement).value).toBe('')
      expect(rowNames()).toHaveLength(4)
      expect(document.querySelectorAll('.is-hovered')).toHaveLength(0)
      await closePickerBy('.picker-close')
    }
  })

  it.each([
    ['the locale name', { key: 'ko', name: 'Korean', nativeName: '한국어', model: ['default'], i18n: { name: { 'zh-CN': '韩语' } } }, '韩语'],
    ['nativeName without a locale name', { key: 'ko', name: 'Korean', nativeName: '한국어', model: ['default'] }, '한국어'],
    ['name without either', { key: 'ko', name: 'Korean', nativeName: '', model: ['default'], i18n: { name: {} } }, 'Korean'],
  ])('a row and the select show %s', async (_, ko, shown) => {
    serveLists({ source: [ko, EN], target: [EN, ko] })
    useUserInfoStore().setSourceLang('ko')
    const w = await mountCard()
    expect(selectName(w, 'source')).toBe(shown)
    await openPicker(w, 'source')
    expect(rowOf('ko').textContent).toBe(shown)
  })
})

describe('language card: rows of the picker', () => {
  it('items of a wrong shape from the service are skipped; rows without usable names show their key', async () => {
    const D = ['default']
    const odd = [null, 7, { name: 'No key', model: D }, { key: 'xx', name: 5, i18n: null, model: D },
      { key: 'yy', i18n: { name: 'bad' }, nativeName: 'Yy', model: D }]
    serveLists({ source: [EN, ...odd], target: [EN, ...odd] })
    const w = await mountCard()
    await openPicker(w, 'source')
    expect(rowNames()).toEqual(['xx', '英语', 'Yy'])
    await typeSearch('y')
    expect(rowNames()).toEqual(['Yy'])
  })

  it.each([
    ['zh-CN', ['德语', '法语', '英语']],
    // The service's order, which is not the alphabetical one.
    ['en-US', ['French', 'English', 'German']],
  ])('in %s the rows are %j', async (locale, names) => {
    setUiLocale(locale)
    serveLists({ source: [FR, EN, DE], target: [EN] })
    const w = await mountCard()
    await openPicker(w, 'source')
    expect(rowNames()).toEqual(names)
  })

  it('in zh-CN equal sort texts keep the service order', async () => {
    // 星 and 形 are both "xing" without tones.
    const a = item('aa', 'A', 'A', '星语')
    const b = item('bb', 'B', 'B', '形语')
    serveLists({ source: [a, b, EN], target: [EN] })
    const w = await mountCard()
    await openPicker(w, 'source')
    expect(rowNames()).toEqual(['星语', '形语', '英语'])
  })

  it.each([
    ['ENG', ['英语']],
    ['deu', ['德语']],
    ['法', ['法语']],
    ['FR', ['法语']],
    ['zh', ['中文(简体)']],
    ['xyz', []],
  ])('the search %s keeps %j (locale name, name, nativeName or key, any case)', async (search, names) => {
    serveLists()
    const w = await mountCard()
    await openPicker(w, 'source')
    await typeSearch(search)
    expect(rowNames()).toEqual(names)
  })
})

describe('language card: picks and swaps', () => {
  it('refuses the spoken language as target: toast, picker open, keys and storage unchanged, nothing sent', async () => {
    serveLists()
    const w = await mountCard()
    await openPicker(w, 'target')
    rowOf('zh').click()
    await flushPromises()
    expect(toasts).toEqual(['源语言和目标语言不能相同'])
    expect(picker()).not.toBeNull()
    const user = useUserInfoStore()
    expect([user.sourceLang, user.targetLang]).toEqual(['zh', 'en'])
    expect(localStorage.getItem('targetLang')).toBeNull()
    expect(broadcasts()).toEqual([])

    await closePickerBy('.picker-close')
    await openPicker(w, 'source')
    rowOf('en').click()
    await flushPromises()
    expect(toasts).toHaveLength(2)
    expect(user.sourceLang).toBe('zh')
  })

  it('an accepted pick stores the key, closes the picker and broadcasts both events in order', async () => {
    serveLists()
    const w = await mountCard()
    await openPicker(w, 'target')
    rowOf('fr').click()
    await flushPromises()
    expect(picker()).toBeNull()
    expect(localStorage.getItem('targetLang')).toBe('fr')
    expect(selectName(w, 'target')).toBe('法语')
    const payload = { sourceLang: 'zh', targetLang: 'fr', sourceLangLabel: '中文(简体)', targetLangLabel: '法语' }
    expect(broadcasts()).toEqual([
      ['language_change', payload],
      ['translation_language_changed', payload],
    ])
    expect(toasts).toEqual([])
  })

  it('a swap broadcasts each time; two swaps restore the pair and the button', async () => {
    serveLists()
    const w = await mountCard()
    const button = w.find('.language-swap')
    await button.trigger('click')
    expect([selectName(w, 'source'), selectName(w, 'target')]).toEqual(['英语', '中文(简体)'])
    expect([localStorage.getItem('sourceLang'), localStorage.getItem('targetLang')]).toEqual(['en', 'zh'])
    expect(button.classes()).toContain('is-turned')
    await button.trigger('click')
    expect([selectName(w, 'source'), selectName(w, 'target')]).toEqual(['中文(简体)', '英语'])
    expect(button.classes()).not.toContain('is-turned')
    await flushPromises()
    expect(broadcasts().map(([event, p]) => [event, (p as { sourceLang: string }).sourceLang])).toEqual([
      ['language_change', 'en'],
      ['translation_language_changed', 'en'],
      ['language_change', 'zh'],
      ['translation_language_changed', 'zh'],
    ])
  })

  it('a broadcast the program refuses leaves the card working', async () => {
    serveLists()
    fake.on('event.emit', () => Promise.reject(new Error('bridge gone')))
    const w = await mountCard()
    await w.find('.language-swap').trigger('click')
    await flushPromises()
    expect(useUserInfoStore().sourceLang).toBe('en')
    expect(console.error).toHaveBeenCalled()
  })
})

describe('language card: loading the lists', () => {
  it('two pickers opened before the lists arrive make one request', async () => {
    const answer = holdLists()
    const w = await mountCard()
    await w.find('[data-side="source"]').trigger('click')
    await w.find('[data-side="target"]').trigger('click')
    expect(requests()).toBe(1)
    answer()
    await flushPromises()
    expect(requests()).toBe(1)
    expect(picker()).not.toBeNull()
    // A later picker takes the lists in memory.
    await closePickerBy('.picker-close')
    await openPicker(w, 'source')
    expect(requests()).toBe(1)
  })

  it('the mount takes cached lists without a request; "online" and a sign-in reload from the service', async () => {
    localStorage.setItem('languageStorage', JSON.stringify(LISTS))
    serveLists({ source: [EN, DE], target: [DE, EN] })
    const w = await mountCard()
    expect(requests()).toBe(0)
    window.dispatchEvent(new Event('online'))
    await flushPromises()
    expect(requests()).toBe(1)
    await openPicker(w, 'source')
    expect(rowNames()).toEqual(['德语', '英语'])

    useUserInfoStore().setAuthToken({ token: 'tok' })
    await flushPromises()
    expect(requests()).toBe(2)

    unmount(w)
    window.dispatchEvent(new Event('online'))
    await flushPromises()
    expect(requests()).toBe(2)
  })

  it('a failed reload keeps the cached lists and shows no notice', async () => {
    localStorage.setItem('languageStorage', JSON.stringify(LISTS))
    const w = await mountCard()
    serveLists({ source: 'broken' })
    window.dispatchEvent(new Event('online'))
    await flushPromises()
    expect(requests()).toBe(1)
    expect(console.error).toHaveBeenCalledWith('初始化语言列表失败:', expect.anything())
    expect(toasts).toEqual([])
    await openPicker(w, 'source')
    expect(rowNames()).toHaveLength(4)
  })

  it('with no lists at all the selects show built-in names, the picker stays shut and only its load notifies', async () => {
    serveLists({ source: 'broken' })
    const w = await mountCard()
    expect(toasts).toEqual([])
    expect([selectName(w, 'source'), selectName(w, 'target')]).toEqual(['中文(简体)', '英语'])
    await openPicker(w, 'target')
    expect(requests()).toBe(2)
    expect(toasts).toEqual(['当前无网络连接，请检查网络重新尝试'])
    expect(picker()).toBeNull()
  })

  it.each([
    ['a refusal code', { code: 3002, message: 'not offered' }],
    ['code 200 without data', { code: 200 }],
    ['an empty list for that side', { code: 200, data: { source: [], target: [EN] } }],
  ])('%s: adopts nothing for that side, shows nothing and opens no picker', async (_name, body) => {
    fake.on('proxy_request', () => proxyReply(200, { body }))
    const w = await mountCard()
    await openPicker(w, 'source')
    expect(requests()).toBe(2)
    expect(toasts).toEqual([])
    expect(picker()).toBeNull()
    expect(selectName(w, 'source')).toBe('中文(简体)')
  })

  it.each(failedRequests)('%s with no lists: each picker\'s failed load gives one notice, the picker stays shut', async (_name, reply) => {
    fake.on('proxy_request', reply)
    const w = await mountCard()
    expect(toasts).toEqual([])
    await openPicker(w, 'source')
    expect(toasts).toEqual(['当前无网络连接，请检查网络重新尝试'])
    await openPicker(w, 'target')
    expect(requests()).toBe(3)
    expect(toasts).toHaveLength(2)
    expect(picker()).toBeNull()
  })

  it('one notice for two pickers waiting on one failed load', async () => {
    let fail: (v: unknown) => void = () => undefined
    fake.on('proxy_request', () => new Promise((r) => (fail = r)))
    const w = await mountCard()
    await w.find('[data-side="source"]').trigger('click')
    await w.find('[data-side="target"]').trigger('click')
    fail(proxyReply(200, { body: { code: 200, data: { source: 'broken' } } }))
    await flushPromises()
    expect(requests()).toBe(1)
    expect(toasts).toEqual(['当前无网络连接，请检查网络重新尝试'])
  })
})
