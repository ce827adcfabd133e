// Shared steps of the suites that need translation running: a shown element found by CSS and text, and the
// sign-in with a demo account followed by a start of translation.
import { By } from 'selenium-webdriver'
import { newProfile, privateSessionBus, startApp, stillThere, waitFor } from './harness.mjs'
import { startService } from './localservice.mjs'
import { nullSink, SPEAKERS, startPulse } from './pulse.mjs'

export const ACCOUNT = { account: '13800138000', password: 'quorix123' }
export const START = /开始翻译|Start Translation/
export const TRANSLATING = /翻译中\.\.\.|Translating\.\.\./

// `find` gives the first shown element of `label` matching `css` (and `text`), or null; `element` waits for it.
export function finders(app) {
  async function find(label, css, text) {
    await app.in(label)
    return stillThere(async () => {
      for (const el of await app.driver.findElements(By.css(css))) {
        if (!(await el.isDisplayed())) continue
        if (!text || text.test(await el.getText())) return el
      }
      return null
    })
  }
  const element = (label, css, text, what = css) => waitFor(() => find(label, css, text), { timeout: 15000, what })
  return { find, element }
}

export async function signInAndTranslate(app) {
  const { find, element } = finders(app)
  await (await element('main', '#app .start', START)).click()
  await (await element('main', '#login-username')).sendKeys(ACCOUNT.account)
  await (await element('main', '#login-password')).sendKeys(ACCOUNT.password)
  await (await element('main', '.login-mask .login-submit')).click()
  await waitFor(async () => !(await find('main', '.login-mask')), { timeout: 30000, what: 'the sign-in to finish' })
  await (await element('main', '.start', START)).click()
  await element('main', '.start.running', TRANSLATING, 'the running label')
}

// A private sound server with speakers and a microphone, a session bus, the stand-in service and the program,
// signed in and translating.
export async function startTranslating() {
  const pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
  const bus = await privateSessionBus()
  const service = await startService()
  const app = await startApp(newProfile(), { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
  await signInAndTranslate(app)
  return { pulse, bus, service, app }
}
