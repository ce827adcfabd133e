// The main window's front end driven as a user would, against the stand-in service.
import { describe, test, before, after, afterEach } from 'node:test'
import assert from 'node:assert/strict'
import { startApp, newProfile, waitFor, privateSessionBus, finders, settledScreenshot, systemLocale } from './harness.mjs'
import { startService } from './localservice.mjs'

// A system set to Chinese, so that a new user starts in "zh-CN" and English is a real change. In a
// Chinese locale GTK picks the X input method, which drops the Shift of synthesised keys ("@" arrives as "2").
let CHINESE_SYSTEM

const PHONE = { account: '13800138000', nickname: '演示用户', id: '10001' }
const EMAIL = { account: 'demo@quorix.test', nickname: 'Demo User', id: '10002' }
const PASSWORD = 'quorix123'
const KEPT_KEYS = ['app-language', 'languageStorage', 'sourceLang', 'targetLang']


// The user's view of the main window.
class MainWindow {
  constructor(app) {
    this.app = app
    this.driver = app.driver
  }

  static async open(profile) {
    const app = await startApp(profile, { ...CHINESE_SYSTEM, DBUS_SESSION_BUS_ADDRESS: bus.address })
    const ui = new MainWindow(app)
    await app.in('main')
    await waitFor(() => ui.present('#app .start'), { what: 'the main page to be mounted' })
    await ui.recordToasts()
    return ui
  }

  present(css) {
    return finders(this.app).find('main', css)
  }

  element(css, what = css) {
    return finders(this.app).element('main', css, undefined, what)
  }

  async click(css) {
    await (await this.element(css)).click()
  }

  // The displayed element of `css` whose text contains `text`.
  withText(css, text) {
    const containing = new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
    return finders(this.app).element('main', css, containing, `${css} reading "${text}"`)
  }

  gone(css) {
    return finders(this.app).gone('main', css)
  }

  async text(css) {
    return (await this.element(css)).getText()
  }

  async storage() {
    const r = await this.app.run('main', 'return Object.fromEntries(Object.entries(localStorage))')
    return r.value
  }

  // A toast lives 3 s, less than a few driver round trips on a busy machine: the page records every
  // toast it shows, and each wait takes the first recorded one with the text.
  async recordToasts() {
    await this.app.run('main', `
      if (window.__e2eToasts) return
      window.__e2eToasts = []
      const seen = new WeakSet()
      const record = () => {
        for (const el of document.querySelectorAll('.toast-text')) {
          if (!seen.has(el)) { seen.add(el); window.__e2eToasts.push(el.textContent) }
        }
      }
      new MutationObserver(record).observe(document.body, { childList: true, subtree: true, characterData: true })
      record()`)
  }

  async waitForToast(text) {
    await this.recordToasts()
    await waitFor(async () => (await this.app.run('main', `
      const i = window.__e2eToasts.findIndex((t) => t.includes(args))
      if (i >= 0) window.__e2eToasts.splice(i, 1)
      return i >= 0`, text)).value, { what: `a toast reading "${text}"` })
  }

  async openSettings() {
    await this.click('.titlebar-button[aria-label="设置"]')
    await this.element('.dialog-body .settings-item', 'the settings menu')
  }

  // Fills the open sign-in form and submits it with the button.
  async submitSignIn(account, password) {
    const user = await this.element('.login-mask #login-username', 'the sign-in form')
    await user.clear()
    await user.sendKeys(account)
    const pass = await this.element('.login-mask #login-password')
    await pass.clear()
    await pass.sendKeys(password)
    await this.click('.login-mask .login-submit')
  }

  // The picture shows what a user sees once fonts and pictures are there.
  async screenshot(name) {
    assert.deepEqual(await settledScreenshot(this.app, 'main', name), [], 'every picture of the page loads')
  }

  stop() {
    return this.app.stop()
  }
}

// A sign-in stores the id as text; the token check at start-up stores it as the service sends it.
function signedInAs(storage, who, { checked = false } = {}) {
  assert.match(JSON.parse(storage.authToken).token, /^qx1\./)
  const info = JSON.parse(storage.userInfo)
  assert.equal(info.nickname, who.nickname)
  assert.equal(info.id, checked ? Number(who.id) : who.id)
  for (const [key, value] of Object.entries(storage)) assert.ok(!value.includes(PASSWORD), `the password is not kept in ${key}`)
}

let bus

describe('main window front end against the stand-in service', () => {
  let service
  let ui
  before(async () => {
    CHINESE_SYSTEM = { ...systemLocale('zh_CN'), GTK_IM_MODULE: 'gtk-im-context-simple' }
    bus = await privateSessionBus()
    service = await startService()
  })
  after(async () => {
    await ui?.stop()
    await service?.stop()
    await bus?.stop()
  })
  afterEach(async () => {
    await ui?.stop()
    ui = null
    await service.reset()
  })

  const phoneProfile = newProfile()
  // The profile that the first case leaves signed in by phone; a case that needs it signs in itself when that
  // case did not run or did not get that far.
  let phoneSignedIn = false
  async function signedInByPhone() {
    if (phoneSignedIn) return phoneProfile
    const w = await MainWindow.open(phoneProfile)
    await w.click('.start')
    await w.submitSignIn(PHONE.account, PASSWORD)
    await w.gone('.login-mask')
    await w.stop()
    await service.reset()
    phoneSignedIn = true
    return phoneProfile
  }

  test('a new user signs in by phone number after a wrong password shows the service message', async () => {
    ui = await MainWindow.open(phoneProfile)
    assert.equal(await ui.text('.start'), '开始翻译')
    // The audio store's device load at mount lists at least the fixed system-audio entry.
    await ui.element('.start:not(.dimmed)', 'the audio devices to load')
    await ui.screenshot('main-signed-out.png')

    // Signed out, the start button asks for a sign-in instead of starting.
    await ui.click('.start')
    await ui.element('.login-mask .login-panel', 'the sign-in modal')
    await ui.submitSignIn(PHONE.account, 'wrong-password')
    await ui.waitForToast('手机号或密码错误')
    assert.ok(await ui.present('.login-mask'), 'the modal stays open after a refusal')
    assert.equal(await (await ui.element('#login-username')).getAttribute('value'), PHONE.account)
    const button = await ui.withText('.login-mask .login-submit', '登录')
    assert.equal(await button.isEnabled(), true, 'the form is idle again')
    assert.equal((await ui.storage()).authToken, undefined)
    await ui.screenshot('sign-in-refused.png')

    await ui.submitSignIn(PHONE.account, PASSWORD)
    await ui.gone('.login-mask')
    signedInAs(await ui.storage(), PHONE)
    phoneSignedIn = true

    const logins = (await service.requests()).filter((r) => r.path === '/api/v1/auth/login')
    assert.equal(logins.length, 2)
    for (const r of logins) {
      assert.equal(r.headers['x-os-type'], 'pc')
      assert.equal(r.headers['accept-language'], 'zh-CN')
      assert.match(r.headers['device-id'], /^\d+$/)
    }
  })

  test('the sign-in survives a restart of the program', async () => {
    ui = await MainWindow.open(await signedInByPhone())
    signedInAs(await ui.storage(), PHONE, { checked: true })
    // Start-up checked the stored token with the service.
    const me = (await service.requests()).filter((r) => r.path === '/api/v1/auth/me')
    assert.equal(me.length, 1)
    assert.equal(me[0].authorization, 'Bearer')
    await ui.element('.start:not(.dimmed)', 'the audio devices to load')
    await ui.screenshot('main-signed-in.png')
    await ui.click('.start')
    await ui.openSettings()
    assert.equal(await ui.present('.login-mask'), null, 'no sign-in asked for')
    await ui.withText('.dialog-body .settings-item', '退出登录')
    await ui.screenshot('settings-open.png')
    await ui.click('.dialog-body .settings-x')
    await ui.gone('.dialog-overlay')
  })

  test('a token refused with 401 signs the user out at start-up with a notice; the next click opens the sign-in modal', async () => {
    const profile = await signedInByPhone()
    await service.fault('401', '/auth/me')
    phoneSignedIn = false
    ui = await MainWindow.open(profile)
    // The refused token signs the user out at start-up; the notice comes once the window shows.
    await ui.waitForToast('请尝试重新登录')
    const storage = await ui.storage()
    assert.equal(storage.authToken, undefined)
    assert.equal(storage.userInfo, undefined)
    // The sign-out wrote the speech languages back. The device id and the language lists are
    // written again by this start's own requests, so they tell nothing here.
    for (const key of ['sourceLang', 'targetLang']) assert.ok(storage[key], key)
    const title = await ui.app.run('main', 'return [location.pathname, document.title]')
    assert.deepEqual(title.value, ['/main', '主页 - 翻译'])
    await ui.click('.start')
    await ui.element('.login-mask #login-username', 'the sign-in modal')
    assert.equal((await ui.app.run('main', 'return location.pathname')).value, '/main')
  })

  test('a new user signs in by e-mail in English; the choice and the sign-in survive a restart; sign-out keeps the four keys', async () => {
    const profile = newProfile()
    ui = await MainWindow.open(profile)
    await ui.openSettings()
    await ui.withText('.dialog-body .settings-item', '登录')
    await (await ui.withText('.dialog-body .settings-item', '界面语言')).click()
    await ui.element('.dialog-body .settings-item--active[data-locale="zh-CN"] .settings-check', 'the check mark at 中文')
    await ui.screenshot('settings-language.png')
    await ui.click('.dialog-body [data-locale="en-US"]')
    await ui.gone('.dialog-overlay')
    await ui.withText('.start', 'Start Translation')
    assert.equal((await ui.storage())['app-language'], 'en-US')

    // The settings menu's sign-in entry; the service now answers in English.
    await ui.openSettings()
    await (await ui.withText('.dialog-body .settings-item', 'Login')).click()
    await ui.submitSignIn(EMAIL.account, 'wrong-password')
    await ui.waitForToast('Incorrect email or password')
    await ui.submitSignIn(EMAIL.account, PASSWORD)
    await ui.gone('.login-mask')
    signedInAs(await ui.storage(), EMAIL)
    const byEmail = (await service.requests()).filter((r) => r.path === '/api/v1/auth/loginByEmail')
    assert.deepEqual(byEmail.map((r) => r.headers['accept-language']), ['en-US', 'en-US'])
    await ui.stop()

    ui = await MainWindow.open(profile)
    await ui.withText('.start', 'Start Translation')
    signedInAs(await ui.storage(), EMAIL, { checked: true })
    const before = await waitFor(async () => {
      const s = await ui.storage()
      return s.languageStorage && s.fingerprintId ? s : null
    }, { what: 'the language lists and the device id in local storage' })
    assert.ok(JSON.parse(before.languageStorage).source.length > 0)

    await ui.openSettings()
    await (await ui.withText('.dialog-body .settings-item', 'Log Out')).click()
    await ui.withText('.dialog-body .settings-text', 'Are you sure you want to log out?')
    await ui.click('.dialog-body .settings-confirm')
    await ui.element('.login-mask #login-username', 'the sign-in modal after signing out')
    const after = await ui.storage()
    assert.deepEqual(Object.keys(after).sort(), KEPT_KEYS)
    assert.equal(after['app-language'], 'en-US')
    assert.equal(after.languageStorage, before.languageStorage)
    await ui.withText('.login-mask .login-submit', 'Login')
  })
})
