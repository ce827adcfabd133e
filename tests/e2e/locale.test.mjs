// A new user who never chose an interface language: both windows, and the service's texts, follow the
// system's language as the main window shows it, and nothing of it is stored.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { Key } from 'selenium-webdriver'
import { startApp, newProfile, waitFor, finders, privateSessionBus, settledScreenshot, systemLocale } from './harness.mjs'
import { startService } from './localservice.mjs'

const SYSTEMS = [
  {
    locale: 'en-US',
    system: 'en_US',
    start: 'Start Translation',
    pause: 'Pause Translation',
    close: 'Close Window',
    cancel: 'Cancel',
  },
  {
    locale: 'de-DE',
    system: 'de_DE',
    start: 'Übersetzung starten',
    pause: 'Übersetzung pausieren',
    close: 'Fenster schließen',
    cancel: 'Abbrechen',
  },
]

describe('the interface language of a user who never chose one', () => {
  let bus, service

  before(async () => {
    bus = await privateSessionBus()
    service = await startService()
  })

  after(async () => {
    await service?.stop()
    await bus?.stop()
  })

  for (const system of SYSTEMS) {
    test(`a ${system.locale} system: the main window, the subtitle window and the service's texts speak ${system.locale}; Enter takes the close dialog's button`, async () => {
      await service.reset()
      const app = await startApp(newProfile(), { ...systemLocale(system.system), DBUS_SESSION_BUS_ADDRESS: bus.address })
      try {
        const { element, gone } = finders(app)
        const text = (label, css) => app.run(label, 'return document.querySelector(args)?.textContent.trim() ?? null', css)
          .then((r) => r.value)
        await element('main', '.start', new RegExp(system.start), 'the main page in the system language')

        // The subtitle window, shown as the manager shows it, with the pointer over it.
        await app.value('main', 'window.show', { label: 'subtitle' })
        await app.in('subtitle')
        await app.driver.actions().move({ origin: await element('subtitle', '.subtitle-list') }).perform()
        await waitFor(async () => (await text('subtitle', '.subtitle-footer.visible .play')) === system.pause,
          { timeout: 15000, what: `the footer's "${system.pause}"` })
        assert.equal(await app.run('subtitle', 'return document.querySelector(".control.close").getAttribute("aria-label")')
          .then((r) => r.value), system.close)
        assert.deepEqual(await settledScreenshot(app, 'subtitle', `subtitle-${system.locale}.png`), [])

        await (await element('subtitle', '.control.close')).click()
        await waitFor(async () => (await text('subtitle', '.confirm-title')) === system.close,
          { timeout: 15000, what: 'the close dialog in the system language' })
        assert.equal(await text('subtitle', '.confirm-actions .cancel'), system.cancel)
        await settledScreenshot(app, 'subtitle', `subtitle-close-dialog-${system.locale}.png`)
        // A click on the dialog's text keeps the focus on its button: Enter takes it (cancel).
        await (await element('subtitle', '.confirm-message')).click()
        assert.equal((await app.run('subtitle', 'return document.activeElement.className')).value, 'cancel')
        await app.driver.actions().sendKeys(Key.ENTER).perform()
        await gone('subtitle', '.confirm-backdrop', 'the close dialog to go at Enter')

        // The language lists that the main window loads at its start asked in the shown locale.
        const languages = await waitFor(async () => {
          const list = (await service.requests()).filter((r) => r.path === '/api/v2/translate/languages')
          return list.length ? list : null
        }, { timeout: 15000, what: 'the language request' })
        assert.deepEqual([...new Set(languages.map((r) => r.headers['accept-language']))], [system.locale])
        for (const label of ['main', 'subtitle']) {
          assert.equal((await app.run(label, 'return localStorage.getItem("app-language")')).value, null, `${label} stored nothing`)
        }
      } finally {
        await app.stop()
      }
    })
  }
})
