// The language card and the microphone test card of the main page, driven as a user would, against the
// stand-in service and a private PulseAudio daemon.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { Key } from 'selenium-webdriver'
import { startApp, newProfile, waitFor, sleep, root, finders, settledScreenshot, stopAll } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startPulse } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'


// The stand-in's 21 source languages that offer the default model, by the toneless pinyin of their Chinese names.
const SOURCE_ROWS_ZH = ['阿拉伯语', '波兰语', '德语', '俄语', '法语', '韩语', '荷兰语', '马来语', '葡萄牙语', '日语', '泰语',
  '土耳其语', '西班牙语', '意大利语', '印地语', '英语', '印尼语', '越南语', '粤语', '中文(繁体)', '中文(简体)']
// The same in the service's order, with their German names.
const SOURCE_ROWS_DE = ['Chinesisch (vereinfacht)', 'Chinesisch (traditionell)', 'Kantonesisch', 'Englisch', 'Japanisch',
  'Koreanisch', 'Französisch', 'Deutsch', 'Spanisch', 'Italienisch', 'Portugiesisch', 'Russisch', 'Arabisch', 'Hindi',
  'Thailändisch', 'Vietnamesisch', 'Indonesisch', 'Malaiisch', 'Türkisch', 'Niederländisch', 'Polnisch']

// Keeps, in the main page, every language broadcast that reaches it.
const LISTEN = `
  window.__broadcasts = []
  const ipc = window.__QUORIX_IPC__
  for (const event of ['language_change', 'translation_language_changed']) await ipc.invoke('event.listen', { event })
  ipc.subscribe((name, payload) => {
    if (name === 'language_change' || name === 'translation_language_changed') window.__broadcasts.push([name, payload])
  })`

class Page {
  constructor(app) {
    this.app = app
    this.driver = app.driver
  }

  // Reads the page with a script: [text] of the displayed elements of `css`.
  async texts(css) {
    const r = await this.app.run('main', `return [...document.querySelectorAll(args)]
      .filter((e) => e.getClientRects().length > 0).map((e) => e.textContent.trim())`, css)
    return r.value
  }

  async waitTexts(css, expected, what = css) {
    let last
    await waitFor(async () => {
      last = await this.texts(css)
      return JSON.stringify(last) === JSON.stringify(expected)
    }, { what: `${what} to read ${JSON.stringify(expected)} (last ${JSON.stringify(last)})` })
  }

  async eval(body, args) {
    const r = await this.app.run('main', body, args)
    assert.equal(r.ok, true, String(r.value))
    return r.value
  }

  element(css) {
    return finders(this.app).element('main', css)
  }

  async click(css) {
    await (await this.element(css)).click()
  }

  async gone(css) {
    await waitFor(async () => (await this.texts(css)).length === 0, { what: `${css} to go` })
  }

  storage() {
    return this.eval('return Object.fromEntries(Object.entries(localStorage))')
  }

  broadcasts() {
    return this.eval('return window.__broadcasts')
  }

  async selects() {
    return this.texts('.language-card .language-name')
  }

  async screenshot(name) {
    await settledScreenshot(this.app, 'main', name)
  }

  // Opens a picker with its select and waits for its rows.
  async openPicker(side) {
    await this.click(`.language-card [data-side="${side}"]`)
    await this.element('.dialog-body .picker-row')
  }

  // Lower case only: a synthesised Shift here stays pressed on the display for the next suite's program.
  async search(text) {
    const field = await this.element('.dialog-body .picker-input')
    await field.sendKeys(text)
  }
}

// The element that has the focus, as WebDriver's own.
const activeElement = (page) => page.driver.switchTo().activeElement()

const pair = (sourceLang, targetLang, sourceLangLabel, targetLangLabel) =>
  ({ sourceLang, targetLang, sourceLangLabel, targetLangLabel })

describe('the language card and the microphone test card', () => {
  let service, pulse, bus, app, page
  const profile = newProfile()

  let running = false
  async function open() {
    app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
    running = true
    page = new Page(app)
    await page.element('#app .language-card')
  }
  async function restart() {
    running = false
    await app.stop()
    await open()
  }
  async function signIn() {
    await page.click('.start')
    await (await page.element('.login-mask #login-username')).sendKeys('13800138000')
    await (await page.element('.login-mask #login-password')).sendKeys('quorix123')
    await page.click('.login-mask .login-submit')
    await page.gone('.login-mask')
  }
  // The keyboard and meter cases need the program running in German and signed in: each makes it so
  // where the cases before it did not.
  async function inGermanSignedIn() {
    if (!running) await open()
    if ((await page.storage())['app-language'] !== 'de-DE') {
      await page.eval("localStorage.setItem('app-language', 'de-DE')")
      await restart()
    }
    if (!(await page.storage()).authToken) await signIn()
  }

  before(async () => {
    pulse = await startPulse()
    bus = await startSessionBus()
    service = await startService()
  })
  after(() => stopAll(app, service, bus, pulse))

  test('in Chinese: pick both languages through the picker and its search, swap, an equal pair refused', async () => {
    // The interface language as a stored choice: the settings dialog that makes it has its own suite.
    if (!running) await open()
    await page.eval("localStorage.setItem('app-language', 'zh-CN')")
    await restart()
    await page.waitTexts('.language-card .card-title', ['翻译语言'])

    // The main page stops signed-out clicks on the cards; sign in first.
    await signIn()
    await page.eval(LISTEN)

    await page.waitTexts('.language-card .language-name', ['中文(简体)', '英语'], 'the selects')
    assert.deepEqual(await page.texts('.language-card .language-small'), ['源语言', '目标语言'])
    assert.deepEqual(await page.texts('.language-card .language-tag'), ['专业', '实时'])

    await page.openPicker('source')
    assert.deepEqual(await page.texts('.dialog-body .picker-title'), ['选择源语言'])
    assert.deepEqual(await page.texts('.dialog-body .picker-row'), SOURCE_ROWS_ZH)
    assert.deepEqual(await page.texts('.dialog-body .picker-row.is-current'), ['中文(简体)'])
    assert.equal(await page.eval('return document.activeElement.className'), 'picker-input', 'the search field has the focus')
    assert.equal(await page.eval('return document.activeElement.placeholder'), '搜索语言')
    await page.screenshot('language-picker-zh-CN.png')

    await page.search('ja')
    await page.waitTexts('.dialog-body .picker-row', ['日语'])
    await page.click('.dialog-body .picker-row[data-key="ja"]')
    await page.gone('.dialog-overlay')
    assert.deepEqual(await page.selects(), ['日语', '英语'])

    await page.openPicker('target')
    assert.equal((await page.texts('.dialog-body .picker-row')).includes('粤语'), false, 'Cantonese is no target')
    await page.search('fr')
    await page.waitTexts('.dialog-body .picker-row', ['法语'])
    await page.click('.dialog-body .picker-row[data-key="fr"]')
    await page.gone('.dialog-overlay')
    assert.deepEqual(await page.selects(), ['日语', '法语'])

    await page.click('.language-card .language-swap')
    await page.waitTexts('.language-card .language-name', ['法语', '日语'], 'the swapped selects')
    assert.deepEqual(await page.texts('.language-card .language-swap.is-turned'), [''])
    const swapped = await page.storage()
    assert.deepEqual([swapped.sourceLang, swapped.targetLang], ['fr', 'ja'])

    const expected = [pair('ja', 'en', '日语', '英语'), pair('ja', 'fr', '日语', '法语'), pair('fr', 'ja', '法语', '日语')]
      .flatMap((p) => [['language_change', p], ['translation_language_changed', p]])
    await waitFor(async () => (await page.broadcasts()).length >= expected.length, { what: 'the broadcasts' })
    assert.deepEqual(await page.broadcasts(), expected)

    // The spoken language as translation language is refused; the picker stays open.
    await page.openPicker('target')
    await page.click('.dialog-body .picker-row[data-key="fr"]')
    await page.waitTexts('.toast-text', ['源语言和目标语言不能相同'], 'the refusal notice')
    assert.deepEqual(await page.texts('.dialog-body .picker-title'), ['选择目标语言'])
    assert.deepEqual(await page.texts('.dialog-body .picker-row.is-current'), ['日语'])
    await page.click('.dialog-body .picker-close')
    await page.gone('.dialog-overlay')
    assert.deepEqual(await page.selects(), ['法语', '日语'])
    const after = await page.storage()
    assert.deepEqual([after.sourceLang, after.targetLang], ['fr', 'ja'])
    assert.equal((await page.broadcasts()).length, expected.length, 'nothing broadcast for a refused pick')

    await page.click('.language-card .language-swap')
    await page.waitTexts('.language-card .language-name', ['日语', '法语'], 'the selects swapped back')
    assert.deepEqual(await page.texts('.language-card .language-swap.is-turned'), [])
  })

  test('in German the picker keeps the service order; the pair survives a restart', async () => {
    if (!running) await open()
    await page.eval("localStorage.setItem('app-language', 'de-DE')")
    await restart()
    await page.waitTexts('.language-card .language-name', ['Japanisch', 'Französisch'], 'the selects')
    await page.openPicker('source')
    assert.deepEqual(await page.texts('.dialog-body .picker-row'), SOURCE_ROWS_DE)
    assert.deepEqual(await page.texts('.dialog-body .picker-row.is-current'), ['Japanisch'])
    await page.screenshot('language-picker-de-DE.png')
    await page.search('eng')
    await page.waitTexts('.dialog-body .picker-row', ['Englisch'])
    await page.click('.dialog-body .picker-close')
    await page.gone('.dialog-overlay')
  })

  test('from the keyboard: the picker takes the focus, Tab stays in it, Escape closes it, Enter on a row picks', async () => {
    await inGermanSignedIn()
    const active = () => page.eval(`const a = document.activeElement
      return [a.className, !!a.closest('.dialog-body'), a.dataset.key ?? a.dataset.side ?? '']`)
    // The controls take the page's typeface.
    assert.deepEqual(await page.eval(`const body = getComputedStyle(document.body).fontFamily
      return [...document.querySelectorAll('.language-card button')].map((b) => getComputedStyle(b).fontFamily === body)`),
    [true, true, true])
    const select = await page.element('.language-card [data-side="source"]')
    await select.sendKeys(Key.ENTER)
    await page.element('.dialog-body .picker-row')
    await waitFor(async () => (await active())[0] === 'picker-input', { what: 'the focus in the search field' })
    await sleep(500) // past the dialog's fade-in
    await page.screenshot('language-picker-keyboard.png')
    const rows = (await page.texts('.dialog-body .picker-row')).length
    // Close, search, every row: then Tab comes round to the close button again.
    for (let i = 0; i < rows + 2; i++) {
      await (await activeElement(page)).sendKeys(Key.TAB)
      assert.equal((await active())[1], true, `Tab ${i + 1} stays in the dialog`)
    }
    await (await activeElement(page)).sendKeys(Key.ESCAPE)
    await page.gone('.dialog-overlay')
    assert.deepEqual(await active(), [await page.eval(`return document.querySelector('[data-side="source"]').className`), false, 'source'],
      'the focus is back on the select')

    await (await activeElement(page)).sendKeys(Key.ENTER)
    await page.element('.dialog-body .picker-row')
    await waitFor(async () => (await active())[0] === 'picker-input', { what: 'the focus in the search field again' })
    await (await activeElement(page)).sendKeys(Key.TAB)
    await waitFor(async () => (await active())[0].includes('picker-row'), { what: 'the first row' })
    const key = (await active())[2]
    await (await activeElement(page)).sendKeys(Key.ENTER)
    await page.gone('.dialog-overlay')
    assert.equal((await page.storage()).sourceLang, key)
  })

  test('the meter follows speech in the default source and lies flat in silence', async (t) => {
    await inGermanSignedIn()
    const bars = () => page.eval(`return [...document.querySelectorAll('.mic-card .meter-bar')].map((b) => b.style.height)`)
    const speech = await pulse.speak('Testing the microphone: one, two, three. The quick brown fox jumps over the lazy dog, twice over.')
    assert.equal((await bars()).length, 64)

    await page.waitTexts('.mic-card .meter-cover', ['Klicken, um den Test zu starten'])
    await page.click('.mic-card .mic-button')
    await page.gone('.mic-card .meter-cover')
    assert.deepEqual(await page.texts('.mic-card .mic-button.is-active'), ['Test beenden'])
    assert.equal(await pulse.sourceOutputs() !== '', true, 'the microphone stream is open')
    // Silence on the monitor: the bars stay at their floor.
    await sleep(500)
    assert.deepEqual(await bars(), new Array(64).fill('4px'))

    // The page notes when speech first reaches it and when a bar first rises.
    await page.eval(`window.__meter = { heard: 0, rose: 0 }
      const ipc = window.__QUORIX_IPC__
      await ipc.invoke('event.listen', { event: 'audio_waveform' })
      ipc.subscribe((name, p) => {
        if (name === 'audio_waveform' && p.channel === 'mic' && !window.__meter.heard && p.samples.some((v) => Math.abs(v) > 0.01)) {
          window.__meter.heard = Date.now()
        }
      })
      const watch = () => {
        const h = [...document.querySelectorAll('.mic-card .meter-bar')].map((b) => parseFloat(b.style.height))
        if (h.some((v) => v > 4)) window.__meter.rose = Date.now()
        else requestAnimationFrame(watch)
      }
      requestAnimationFrame(watch)`)
    const started = Date.now()
    const playing = pulse.play(speech)
    const meter = await waitFor(async () => {
      const m = await page.eval('return window.__meter')
      return m.rose ? m : null
    }, { timeout: 10000, what: 'a bar to rise' })
    // The picture shows the meter once the speech is well under way.
    await waitFor(async () => (await bars()).some((h) => parseFloat(h) > 30), { timeout: 10000, what: 'a bar above 30 px' })
    await page.screenshot('mic-meter-speech.png')
    t.diagnostic(`speech reached the page ${meter.heard - started} ms after the playback started; ` +
      `the first bar rose ${meter.rose - meter.heard} ms after that`)
    assert.ok(meter.heard > 0 && meter.rose - meter.heard < 1000, `the bars rose ${meter.rose - meter.heard} ms after the speech arrived`)

    await playing
    await waitFor(async () => (await bars()).every((h) => h === '4px'), { timeout: 10000, what: 'the bars to fall back' })
    await sleep(500)
    assert.deepEqual(await bars(), new Array(64).fill('4px'), 'flat again once the speech ended')

    await page.click('.mic-card .mic-button')
    await page.waitTexts('.mic-card .meter-cover', ['Klicken, um den Test zu starten'], 'the idle cover')
    await waitFor(async () => (await pulse.sourceOutputs()) === '', { what: 'the microphone stream to close' })
  })
})
