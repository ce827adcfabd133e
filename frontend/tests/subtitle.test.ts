import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { fake } from './fakeBridge'
import { installDragRegions } from '../src/bridge'
import { currentUiLocale, i18n, setUiLocale } from '../src/i18n'
import SubtitlePage from '../src/subtitle/SubtitlePage.vue'
import { lineKeys, type SubtitleLines } from '../src/subtitle/lines'

const flush = async () => {
  for (let i = 0; i < 10; i++) {
    await Promise.resolve()
    await nextTick()
  }
}

function message(id: string | number, over: Record<string, unknown> = {}) {
  return {
    id, message: `said ${id}`, source: 'zh', target: 'en', isFinish: false, time: 1,
    translatedText: `translated ${id}`, createdAt: 1, updatedAt: 1, ...over,
  }
}

let wrapper: VueWrapper | null = null

async function open(): Promise<VueWrapper> {
  wrapper = mount(SubtitlePage, { global: { plugins: [i18n] }, attachTo: document.body })
  await flush()
  return wrapper
}

function fire(event: string, payload: unknown) {
  fake.fire(event, payload)
  return flush()
}

const rows = (w: VueWrapper) => w.findAll('.subtitle-row')
const emittedEvents = () => fake.callsOf('event.emit').map((a) => a.event)

beforeEach(() => {
  fake.reset()
  fake.label = 'subtitle'
  fake.on('window.get_all_windows', () => ['main', 'subtitle'])
  fake.on('window.set_always_on_top', () => null)
  fake.on('window.hide', () => null)
  localStorage.clear()
  sessionStorage.clear()
  setUiLocale('zh-CN')
  // The system's language of a Chinese desktop, unless a case says otherwise.
  vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN')
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => undefined)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake.label = 'main'
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('start of the page', () => {
  it('subscribes to its events, takes the stored locale and pair, then asks for the language', async () => {
    localStorage.setItem('app-language', 'en-US')
    localStorage.setItem('sourceLang', 'yue')
    localStorage.setItem('targetLang', 'en')
    const w = await open()
    expect(fake.callsOf('event.listen').map((a) => a.event).sort()).toEqual(
      ['app_locale_change', 'language_change', 'login_success', 'subtitle_message', 'subtitle_play_state_sync',
        'subtitle_prepare_show', 'window://focus-changed', 'window://pointer-left'])
    expect(currentUiLocale()).toBe('en-US')
    expect(w.find('.pair').text()).toBe('Cantonese - English')
    expect(fake.emitted('request_language')).toHaveLength(1)
    w.unmount()
    wrapper = null
    expect(fake.callsOf('event.unlisten')).toHaveLength(8)
  })

  it.each([
    ['zh-CN', 'zh-CN', '中文(简体) - 英语', '暂停翻译'],
    ['en-US', 'en-US', 'Chinese (Simplified) - English', 'Pause Translation'],
    ['de-DE', 'de-DE', 'Chinesisch (vereinfacht) - Englisch', 'Übersetzung pausieren'],
    ['ko-KR', 'en-US', 'Chinese (Simplified) - English', 'Pause Translation'],
  ])('without a chosen locale or stored keys, a %s system shows %s, as the main window does', async (system, locale, pair, pause) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(system)
    setUiLocale('fr-FR')
    const w = await open()
    expect(currentUiLocale()).toBe(locale)
    expect(w.find('.pair').text()).toBe(pair)
    expect(w.find('.play').text()).toBe(pause)
  })
})

describe('lines', () => {
  it('keeps one bubble per channel and id, replaced where it stands', async () => {
    const w = await open()
    await fire('subtitle_message', { message: message('a'), sourceType: 'mic' })
    await fire('subtitle_message', { message: message('b'), sourceType: 'system' })
    // The two connections number their lines each on their own: the same id is another line.
    await fire('subtitle_message', { message: message('a', { message: 'the other side' }), sourceType: 'system' })
    await fire('subtitle_message', {
      message: message('a', { message: 'final words', translatedText: 'final translation', isFinish: true }),
      sourceType: 'mic',
    })
    const r = rows(w)
    expect(r.map((row) => row.attributes('data-id'))).toEqual(['mic:a', 'system:b', 'system:a'])
    expect(r[0].find('.subtitle-text').text()).toBe('final words')
    expect(r[0].find('.subtitle-translation').text()).toBe('final translation')
    expect(r[2].find('.subtitle-text').text()).toBe('the other side')
    expect(r.map((row) => row.classes().includes('mic'))).toEqual([true, false, false])
    expect(r[1].classes()).toContain('system')
    const exposed = w.vm as unknown as { lines: SubtitleLines }
    expect(lineKeys(exposed.lines)).toEqual(['mic:a', 'system:b', 'system:a'])
    expect(exposed.lines.dataMap.get('mic:a')?.isFinish).toBe(true)
  })

  it('cuts a text past 4,000 characters, with a console line that counts characters', async () => {
    const w = await open()
    const emoji = '\u{1F600}' // two UTF-16 units, one character
    await fire('subtitle_message', { message: message('big', { message: 'x'.repeat(1_000_000), translatedText: emoji.repeat(5000) }), sourceType: 'mic' })
    expect(w.find('.subtitle-text').text()).toBe('x'.repeat(4000))
    expect(w.find('.subtitle-translation').text()).toBe(emoji.repeat(4000))
    expect(vi.mocked(console.warn).mock.calls).toEqual([
      ['subtitle text cut from 1000000 to 4000 characters'], ['subtitle text cut from 5000 to 4000 characters'],
    ])
  })

  it('ignores payloads of any other shape and keeps working', async () => {
    const w = await open()
    for (const bad of [null, 5, 'text', {}, { message: message('x'), sourceType: 'other' }, { message: null, sourceType: 'mic' },
      { message: { id: {} }, sourceType: 'mic' }, { message: { id: '' }, sourceType: 'system' },
      { message: message('n', { message: 42 }), sourceType: 'mic' }, { message: message('d', { createdAt: [[[]]] }), sourceType: 'mic' }]) {
      await fire('subtitle_message', bad)
    }
    expect(rows(w)).toHaveLength(0)
    expect(console.warn).toHaveBeenCalledTimes(10)
    await fire('subtitle_message', { message: message(7, { translatedText: null }), sourceType: 'system' })
    expect(rows(w)).toHaveLength(1)
    expect(w.find('.subtitle-text').text()).toBe('said 7')
  })

  it('writes each text in the direction of its own language', async () => {
    const w = await open()
    await fire('subtitle_message', { message: message('r', { source: 'ar', target: 'en', message: 'مرحبا' }), sourceType: 'system' })
    await fire('subtitle_message', { message: message('l', { source: 'en', target: 'he-IL' }), sourceType: 'mic' })
    const [rtlSource, rtlTarget] = rows(w)
    expect(rtlSource.find('.subtitle-text').attributes('dir')).toBe('rtl')
    expect(rtlSource.find('.subtitle-text').classes()).toContain('rtl')
    expect(rtlSource.find('.subtitle-translation').attributes('dir')).toBe('ltr')
    expect(rtlTarget.find('.subtitle-text').attributes('dir')).toBe('ltr')
    expect(rtlTarget.find('.subtitle-translation').attributes('dir')).toBe('rtl')
  })

  it('a sign-in in the main window empties the list, as does a confirmed clear; cancel keeps it', async () => {
    const w = await open()
    await fire('subtitle_message', { message: message('a'), sourceType: 'mic' })
    await fire('login_success', null)
    expect(rows(w)).toHaveLength(0)
    await fire('subtitle_message', { message: message('b'), sourceType: 'mic' })
    await w.find('.control.clear').trigger('click')
    expect(w.text()).toContain('确定要清除所有历史翻译记录吗？此操作不可恢复')
    await w.find('.confirm-backdrop').trigger('click')
    await w.find('.confirm-backdrop .cancel').trigger('click')
    expect(w.find('.confirm-backdrop').exists()).toBe(false)
    expect(rows(w)).toHaveLength(1)
    await w.find('.control.clear').trigger('click')
    await w.find('.confirm-backdrop .confirm').trigger('click')
    await flush()
    expect(rows(w)).toHaveLength(0)
    expect(w.find('.confirm-backdrop').exists()).toBe(false)
  })
})

describe('language and play state from the main window', () => {
  it.each([
    ['a label equal to its key', { sourceLang: 'fr', targetLang: 'yue', sourceLangLabel: 'fr', targetLangLabel: 'yue' }, 'fr - 粤语'],
    ['empty labels', { sourceLang: 'en', targetLang: 'zh', sourceLangLabel: '', targetLangLabel: '' }, '英语 - 中文(简体)'],
    ['labels of their own', { sourceLang: 'fr', targetLang: 'de', sourceLangLabel: '法语', targetLangLabel: '德语' }, '法语 - 德语'],
  ])('footer pair for %s', async (_name, payload, shown) => {
    const w = await open()
    await fire('language_change', payload)
    expect(w.find('.pair').text()).toBe(shown)
  })

  it('takes the label of a language from the cached lists when the payload repeats the key', async () => {
    sessionStorage.setItem('languageStorage', JSON.stringify({
      source: [{ key: 'fr', name: 'French', i18n: { name: { 'zh-CN': '法语' } } }], target: [],
    }))
    const w = await open()
    await fire('language_change', { sourceLang: 'fr', targetLang: 'en', sourceLangLabel: 'fr', targetLangLabel: 'English' })
    expect(w.find('.pair').text()).toBe('法语 - English')
    await fire('language_change', { sourceLang: '', targetLang: 'en' })
    expect(w.find('.pair').text()).toBe('法语 - English')
  })

  it('follows the play state and toggles it from its button', async () => {
    const w = await open()
    await fire('subtitle_play_state_sync', { playing: false })
    expect(w.find('.play').text()).toBe('重启翻译')
    expect(w.find('.play').classes()).toContain('resume')
    expect(w.find('.state').classes()).toContain('working')
    await fire('subtitle_play_state_sync', { playing: 'yes' })
    expect(w.find('.play').classes()).toContain('resume')
    await w.find('.play').trigger('click')
    await flush()
    expect(fake.emitted('subtitle_play_toggle')).toEqual([{ playing: true }])
    expect(w.find('.play').classes()).toContain('pause')
    expect(w.find('.state').classes()).toContain('wave')
  })

  it('switches its locale on app_locale_change, then asks for the language again', async () => {
    const w = await open()
    fake.calls = []
    await fire('app_locale_change', { locale: 'en-US' })
    expect(currentUiLocale()).toBe('en-US')
    expect(w.find('.play').text()).toBe('Pause Translation')
    expect(emittedEvents()).toEqual(['request_language'])
    await fire('app_locale_change', { locale: 42 })
    expect(currentUiLocale()).toBe('en-US')
  })
})

describe('show handshake', () => {
  it('resets the view, asks for the language and answers with the request id; the lines stay', async () => {
    const w = await open()
    await fire('subtitle_message', { message: message('a'), sourceType: 'mic' })
    await w.find('.subtitle-page').trigger('mouseover')
    await w.find('.control.close').trigger('click')
    expect(w.find('.confirm-backdrop').exists()).toBe(true)
    fake.calls = []
    await fire('subtitle_prepare_show', { requestId: '17-abc' })
    expect(emittedEvents()).toEqual(['request_language', 'subtitle_prepared_show'])
    expect(fake.emitted('subtitle_prepared_show')).toEqual([{ requestId: '17-abc' }])
    expect(w.find('.confirm-backdrop').exists()).toBe(false)
    expect(w.find('.subtitle-content').classes()).not.toContain('hovered')
    expect(w.find('.subtitle-content').classes()).toContain('instant')
    expect(rows(w)).toHaveLength(1)
    await vi.waitFor(() => expect(w.find('.subtitle-content').classes()).not.toContain('instant'), { timeout: 5000 })
  })

  it('does not answer a request without an id', async () => {
    await open()
    fake.calls = []
    await fire('subtitle_prepare_show', {})
    await fire('subtitle_prepare_show', null)
    expect(emittedEvents()).toEqual(['request_language', 'request_language'])
  })
})

// The header's row in order, and the controls that can be seen and used; pinned or not, the row is the same,
// so no control moves under the pointer.
const UNPINNED_ORDER = ['font-smaller', 'font-larger', 'divider', 'pin', 'clear', 'close']
const controlOrder = (w: VueWrapper) =>
  [...w.find('.controls').element.children].map((c) => [...c.classList].find((n) => n !== 'control' && n !== 'unseen' && n !== 'active'))
const usableControls = (w: VueWrapper) =>
  w.findAll('.controls .control').filter((c) => !c.classes('unseen') && !(c.element as HTMLButtonElement).disabled)
    .map((c) => c.classes().find((n) => n !== 'control' && n !== 'active'))

describe('controls', () => {
  it.each([
    ['zh-CN', ['缩小字号', '放大字号', '置顶', '清除历史', '关闭窗口']],
    ['en-US', ['Smaller text', 'Larger text', 'Keep on top', 'Clear History', 'Close Window']],
  ])('in %s the icon buttons are named %j', async (locale, names) => {
    setUiLocale(locale)
    const w = await open()
    setUiLocale(locale)
    await flush()
    expect(w.findAll('.controls .control').map((c) => c.attributes('aria-label'))).toEqual(names)
  })

  it('a new text size keeps the newest line in view when the list was at the bottom, not when scrolled up', async () => {
    const w = await open()
    const el = w.find('.subtitle-list').element as HTMLElement
    let height = 1000
    let top = 700
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 300 })
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => height })
    Object.defineProperty(el, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = Math.min(v, height - 300)) })
    el.dispatchEvent(new Event('scroll'))
    height = 1400
    await w.find('.control.font-larger').trigger('click')
    await flush()
    expect(top).toBe(1100)
    top = 200
    el.dispatchEvent(new Event('scroll'))
    height = 1800
    await w.find('.control.font-larger').trigger('click')
    await flush()
    expect(top).toBe(200)
  })

  it('a line that arrives while the list is at the bottom scrolls it there', async () => {
    const w = await open()
    const el = w.find('.subtitle-list').element as HTMLElement
    const scrollTo = vi.fn()
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => 1234 })
    ;(el as unknown as { scrollTo: typeof scrollTo }).scrollTo = scrollTo
    await fire('subtitle_message', { message: message('a'), sourceType: 'mic' })
    expect(scrollTo).toHaveBeenCalledWith({ top: 1234, behavior: 'smooth' })
  })

  it('font size stays within 12 and 32 in steps of 2', async () => {
    const w = await open()
    const size = () => (w.find('.subtitle-list').element as HTMLElement).style.fontSize
    expect(size()).toBe('16px')
    for (let i = 0; i < 10; i++) await w.find('.control.font-larger').trigger('click')
    expect(size()).toBe('32px')
    await w.find('.control.font-smaller').trigger('click')
    expect(size()).toBe('30px')
    for (let i = 0; i < 20; i++) await w.find('.control.font-smaller').trigger('click')
    expect(size()).toBe('12px')
  })

  it('pinning keeps the window above, leaves only the pin usable, in its place, and hides the footer', async () => {
    const w = await open()
    await w.find('.subtitle-page').trigger('mouseover')
    expect(w.find('.subtitle-footer').classes()).toContain('visible')
    await w.find('.control.pin').trigger('click')
    await flush()
    expect(fake.callsOf('window.set_always_on_top')).toEqual([{ label: 'subtitle', value: true }])
    expect(usableControls(w)).toEqual(['pin'])
    expect(controlOrder(w)).toEqual(UNPINNED_ORDER)
    expect(w.find('.brand').classes()).toContain('unseen')
    expect(w.find('.control.pin').attributes('aria-label')).toBe('取消置顶')
    expect(w.find('.subtitle-footer').classes()).not.toContain('visible')
    expect(w.find('.subtitle-header').classes()).toContain('visible')
    const wheel = new WheelEvent('wheel', { deltaY: -100, cancelable: true })
    w.find('.subtitle-list').element.dispatchEvent(wheel)
    expect(wheel.defaultPrevented).toBe(true)
    const select = new Event('selectstart', { cancelable: true, bubbles: true })
    w.find('.subtitle-list').element.dispatchEvent(select)
    expect(select.defaultPrevented).toBe(true)
    // The pin survives the reset of a show.
    await fire('subtitle_prepare_show', { requestId: '1-a' })
    expect(w.find('.control.pin').classes()).toContain('active')
    await w.find('.control.pin').trigger('click')
    await flush()
    expect(fake.callsOf('window.set_always_on_top').at(-1)).toEqual({ label: 'subtitle', value: false })
    expect(usableControls(w)).toEqual(['font-smaller', 'font-larger', 'pin', 'clear', 'close'])
    expect(controlOrder(w)).toEqual(UNPINNED_ORDER)
    expect(w.find('.brand').classes()).not.toContain('unseen')
    const free = new WheelEvent('wheel', { deltaY: -100, cancelable: true })
    w.find('.subtitle-list').element.dispatchEvent(free)
    expect(free.defaultPrevented).toBe(false)
  })

  it('a pin the window refuses is taken back and logged', async () => {
    fake.on('window.set_always_on_top', () => {
      throw 'refused'
    })
    const w = await open()
    await w.find('.control.pin').trigger('click')
    await flush()
    expect(w.find('.control.pin').classes()).not.toContain('active')
    expect(usableControls(w)).toHaveLength(5)
    expect(console.error).toHaveBeenCalledWith(expect.any(String), 'refused')
  })

  it('close confirmed clears the lines, hides the window and tells the main window; cancel does nothing', async () => {
    const w = await open()
    await fire('subtitle_message', { message: message('a'), sourceType: 'mic' })
    await w.find('.control.close').trigger('click')
    expect(w.text()).toContain('确定关闭？关闭后内容将会清空')
    await w.find('.confirm-backdrop .cancel').trigger('click')
    await flush()
    expect(rows(w)).toHaveLength(1)
    expect(fake.callsOf('window.hide')).toEqual([])
    expect(fake.emitted('subtitle_closed')).toEqual([])
    fake.calls = []
    await w.find('.control.close').trigger('click')
    await w.find('.confirm-backdrop .confirm').trigger('click')
    await flush()
    expect(rows(w)).toHaveLength(0)
    await vi.waitFor(() => expect(fake.emitted('subtitle_closed')).toHaveLength(1), { timeout: 5000 })
    const order = fake.calls.map((c) => (c.cmd === 'event.emit' ? String(c.args.event) : c.cmd))
    expect(order).toEqual(['window.hide', 'subtitle_closed'])
    expect(fake.callsOf('window.hide')).toEqual([{ label: 'subtitle' }])
    expect(w.find('.confirm-backdrop').exists()).toBe(false)
  })

  it('after a confirmed close no line of the stopped run is kept; the next start or show takes lines again', async () => {
    const w = await open()
    const line = (id: string) => fire('subtitle_message', { message: message(id), sourceType: 'system' })
    await line('before')
    await w.find('.control.close').trigger('click')
    await w.find('.confirm-backdrop .confirm').trigger('click')
    // During the close's reset, then after the window told the main window.
    await line('during-reset')
    await vi.waitFor(() => expect(fake.emitted('subtitle_closed')).toHaveLength(1), { timeout: 5000 })
    await line('after-close')
    expect(rows(w)).toHaveLength(0)

    // A run that starts and stops again while the window stays hidden leaves nothing either.
    await fire('subtitle_play_state_sync', { playing: true })
    await line('raced')
    await fire('subtitle_play_state_sync', { playing: false })
    await line('late')
    expect(rows(w)).toHaveLength(0)

    // The next start: its lines show, also those before the show, which keeps them.
    await fire('subtitle_play_state_sync', { playing: true })
    await line('new-1')
    fake.on('event.emit', () => null)
    await fire('subtitle_prepare_show', { requestId: 'r' })
    await line('new-2')
    expect(rows(w).map((r) => r.attributes('data-id'))).toEqual(['system:new-1', 'system:new-2'])
    // Shown, a stop keeps the lines as before.
    await fire('subtitle_play_state_sync', { playing: false })
    await line('new-3')
    expect(rows(w)).toHaveLength(3)
  })
})

describe('pointer', () => {
  it('shows the header only under the pointer and darkens the window only under it after the first visit', async () => {
    const w = await open()
    const content = () => w.find('.subtitle-content').classes()
    expect(w.find('.subtitle-header').classes()).not.toContain('visible')
    expect(content()).not.toContain('hovered')
    await w.find('.subtitle-page').trigger('mouseover')
    expect(w.find('.subtitle-header').classes()).toContain('visible')
    expect(content()).toEqual(expect.arrayContaining(['hovered', 'hovering']))
    await w.find('.subtitle-page').trigger('mouseleave')
    expect(w.find('.subtitle-header').classes()).not.toContain('visible')
    expect(w.find('.subtitle-footer').classes()).not.toContain('visible')
    expect(content()).toContain('hovered')
    expect(content()).not.toContain('hovering')
  })

  it('under the pointer the list keeps clear of the header and the footer, pinned of the header only', async () => {
    const w = await open()
    const list = () => w.find('.subtitle-list').classes()
    expect(list()).not.toContain('clear-top')
    expect(list()).not.toContain('clear-bottom')
    await w.find('.subtitle-page').trigger('mouseover')
    expect(list()).toEqual(expect.arrayContaining(['clear-top', 'clear-bottom']))
    await w.find('.control.pin').trigger('click')
    await flush()
    expect(list()).toContain('clear-top')
    expect(list()).not.toContain('clear-bottom')
    await w.find('.subtitle-page').trigger('mouseleave')
    expect(list()).not.toContain('clear-top')
    expect(list()).not.toContain('clear-bottom')
  })

  it.each([
    ['the program says the pointer left', () => fake.fire('window://pointer-left', null)],
    ['the window loses the focus', () => fake.fire('window://focus-changed', false)],
    ['the page loses the focus', () => window.dispatchEvent(new Event('blur'))],
  ])('the hover look goes when %s', async (_name, leave) => {
    const w = await open()
    await w.find('.subtitle-page').trigger('mouseover')
    expect(w.find('.subtitle-header').classes()).toContain('visible')
    leave()
    await flush()
    expect(w.find('.subtitle-header').classes()).not.toContain('visible')
    expect(w.find('.subtitle-content').classes()).not.toContain('hovering')
    // The pointer moving over it again brings it back.
    await w.find('.subtitle-page').trigger('mousemove')
    expect(w.find('.subtitle-header').classes()).toContain('visible')
  })

  it('animates the playing wave only while the header can be seen', async () => {
    const w = await open()
    const state = () => w.find('.subtitle-header .state')
    const animated = () => /animate/.test(decodeURIComponent(state().attributes('src') ?? ''))
    const fadeEnd = async (propertyName: string) => {
      const end = Object.assign(new Event('transitionend'), { propertyName })
      w.find('.subtitle-header').element.dispatchEvent(end)
      await flush()
    }
    const pageVisibility = async (value: 'visible' | 'hidden') => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, value })
      document.dispatchEvent(new Event('visibilitychange'))
      await flush()
    }
    expect(state().classes()).toContain('wave')
    expect(animated()).toBe(false)
    await w.find('.subtitle-page').trigger('mouseover')
    expect(animated()).toBe(true)
    await w.find('.subtitle-page').trigger('mouseleave')
    expect(animated()).toBe(true) // still fading out
    await fadeEnd('background-color')
    expect(animated()).toBe(true)
    await fadeEnd('opacity')
    expect(animated()).toBe(false)
    expect(state().classes()).toContain('wave')

    // Hidden with the pointer still on it (closed from the header): no animation in a hidden window.
    await w.find('.subtitle-page').trigger('mouseover')
    await pageVisibility('hidden')
    expect(animated()).toBe(false)
    await pageVisibility('visible')
    expect(animated()).toBe(true)
    await fire('subtitle_play_state_sync', { playing: false })
    expect(animated()).toBe(false)
    expect(state().classes()).toContain('working')
    delete (document as { visibilityState?: unknown }).visibilityState
  })
})

describe('dragging', () => {
  it('a primary press on the header outside its controls starts a window drag', async () => {
    const root = document.createElement('div')
    document.body.append(root)
    installDragRegions(root as unknown as Document)
    fake.on('window.start_dragging', () => null)
    wrapper = mount(SubtitlePage, { global: { plugins: [i18n] }, attachTo: root })
    await flush()
    // Whether the page went on with the press (a text selection, a drag of the page): false once it is the window's.
    const press = (css: string, button = 0, detail = 1) =>
      wrapper!.find(css).element.dispatchEvent(new MouseEvent('mousedown', { button, bubbles: true, cancelable: true, detail }))
    expect([press('.control.pin'), press('.control.clear img'), press('.subtitle-header', 2), press('.subtitle-list')])
      .toEqual([true, true, true, true])
    expect(fake.callsOf('window.start_dragging')).toEqual([])
    expect([press('.subtitle-header'), press('.brand .logo')]).toEqual([false, false])
    await flush()
    expect(fake.callsOf('window.start_dragging')).toEqual([{ label: 'subtitle' }, { label: 'subtitle' }])
    // The second press of a double click toggles the maximise, and selects no word either.
    fake.on('window.internal_toggle_maximize', () => null)
    expect(press('.subtitle-header', 0, 2)).toBe(false)
    await flush()
    expect(fake.callsOf('window.internal_toggle_maximize')).toEqual([{ label: 'subtitle' }])

    // Pinned, the pin is the only control: the strip where the others keep their room moves the window.
    fake.calls = []
    press('.controls')
    press('.divider')
    expect(fake.callsOf('window.start_dragging')).toEqual([])
    await wrapper!.find('.control.pin').trigger('click')
    await flush()
    press('.controls')
    press('.divider')
    press('.control.pin img')
    await flush()
    expect(fake.callsOf('window.start_dragging')).toEqual([{ label: 'subtitle' }, { label: 'subtitle' }])
  })
})
