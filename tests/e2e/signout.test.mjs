// Log Out from the settings dialog, from the keyboard's point of view: the sign-in form that opens
// holds the focus, so what the user types lands in it and Tab stays inside it.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { Key } from 'selenium-webdriver'
import { startApp, newLoggedProfile, finders, settledScreenshot } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startSessionBus } from './session-bus.mjs'

describe('log out', () => {
  let service
  let bus
  let app
  before(async () => {
    bus = await startSessionBus()
    service = await startService()
    app = await startApp(newLoggedProfile(), { DBUS_SESSION_BUS_ADDRESS: bus.address })
  })
  after(async () => {
    await app?.stop()
    await service?.stop()
    await bus?.stop()
  })

  const element = (css, what = css) => finders(app).element('main', css, undefined, what, 20000)
  const find = (css) => finders(app).find('main', css)
  const gone = (css, what) => finders(app).gone('main', css, what)
  const click = async (css, what) => (await element(css, what)).click()
  // The focused element as the page sees it: its id, and whether it sits in the sign-in panel.
  const focused = async () => (await app.run('main', `const el = document.activeElement
    return { id: el ? el.id : null, inForm: !!el && !!el.closest('.login-panel'), tag: el ? el.tagName : null }`)).value
  // Keys go to whatever has the focus, as a user's typing does.
  const type = (...keys) => app.driver.actions().sendKeys(...keys).perform()
  const valueOf = async (css) => (await app.run('main', 'return document.querySelector(args).value', css)).value

  // Each case starts from the state it needs, whatever the last one left.
  async function openSignInForm() {
    if (await find('.login-mask #login-username')) return
    // A case that failed part-way may have left the settings dialog open over the title bar.
    if ((await app.run('main', "return !!document.querySelector('.dialog-overlay')")).value) {
      await type(Key.ESCAPE)
      await gone('.dialog-overlay', 'the dialog left open to close')
    }
    await click('.titlebar-button[aria-label="设置"]', 'the settings button')
    const entry = await element('.dialog-body .settings-item:last-child', 'the sign-in or Log Out entry')
    const signedIn = /退出登录|Log Out/.test(await entry.getText())
    await entry.click()
    if (signedIn) await click('.dialog-body .settings-confirm', 'the confirm button')
    await element('.login-mask #login-username', 'the sign-in form')
    await gone('.dialog-overlay', 'the settings dialog to close')
  }
  async function fillSignIn() {
    const account = await element('.login-mask #login-username')
    await account.clear()
    await account.sendKeys('demo@quorix.test')
    const password = await element('.login-mask #login-password')
    await password.clear()
    await password.sendKeys('quorix123')
  }
  async function signIn() {
    await openSignInForm()
    await fillSignIn()
    await click('.login-mask .login-submit')
    await gone('.login-mask', 'the sign-in to finish')
  }

  test('the sign-in form after Log Out takes what is typed, and Tab stays in it', async () => {
    await signIn()
    await click('.titlebar-button[aria-label="设置"]', 'the settings button')
    await click('.dialog-body .settings-item:last-child', 'the Log Out entry')
    await click('.dialog-body .settings-confirm', 'the confirm button')
    await element('.login-mask #login-username', 'the sign-in form after Log Out')
    // The settings dialog has gone, and the focus has not gone back behind the mask with it.
    await gone('.dialog-overlay', 'the settings dialog to close')
    assert.deepEqual(await focused(), { id: 'login-username', inForm: true, tag: 'INPUT' })

    await type('ann@quorix.test')
    assert.equal(await valueOf('#login-username'), 'ann@quorix.test')
    await type(Key.TAB)
    assert.deepEqual(await focused(), { id: 'login-password', inForm: true, tag: 'INPUT' })
    // Typed into whatever has the focus.
    await app.driver.switchTo().activeElement().sendKeys('secret')
    assert.equal(await valueOf('#login-password'), 'secret')
    // Tab and Shift+Tab go round the panel's controls and never reach the title bar.
    for (let i = 0; i < 4; i++) {
      await type(Key.TAB)
      assert.equal((await focused()).inForm, true)
    }
    // Shift held down by hand: the automation's chord of the two clears the field that Tab lands in.
    for (let i = 0; i < 4; i++) {
      await app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()
      assert.equal((await focused()).inForm, true)
    }
    // Back in the account field for the picture, which shows the focus there.
    await (await element('#login-username')).click()
    assert.deepEqual(await focused(), { id: 'login-username', inForm: true, tag: 'INPUT' })
    assert.deepEqual(await settledScreenshot(app, 'main', 'signout-sign-in-form.png'), [])
    assert.equal(await valueOf('#login-password'), 'secret')
  })

  test('as the sign-in form fades out after a sign-in, a click on Start reaches the button', async () => {
    await openSignInForm()
    await fillSignIn()
    // Every frame of the fade, what a click at the middle of Start would land on.
    await app.run('main', `
      const start = document.querySelector('#app .start')
      const seen = (window.__fadeHits = { leaving: 0, blocked: 0 })
      const sample = () => {
        const mask = document.querySelector('.login-mask')
        if (!mask) return
        if (mask.classList.contains('mask-leave-active')) {
          const r = start.getBoundingClientRect()
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
          seen.leaving++
          if (!start.contains(hit)) seen.blocked++
        }
        requestAnimationFrame(sample)
      }
      requestAnimationFrame(sample)`)
    await click('.login-mask .login-submit')
    await gone('.login-mask', 'the sign-in to finish')
    const seen = (await app.run('main', 'return window.__fadeHits')).value
    assert.ok(seen.leaving > 0, 'the fade was sampled')
    assert.equal(seen.blocked, 0)
  })
})
