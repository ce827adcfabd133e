// Shared steps of the suites that need translation running: the sign-in with a demo account followed by a
// start of translation.
import { finders, newProfile, privateSessionBus, startApp, waitFor } from './harness.mjs'
import { startService } from './localservice.mjs'
import { nullSink, SPEAKERS, startPulse } from './pulse.mjs'

export const ACCOUNT = { account: '13800138000', password: 'quorix123' }
export const START = /开始翻译|Start Translation/
export const TRANSLATING = /翻译中\.\.\.|Translating\.\.\./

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

// A private sound server with speakers and a microphone, a session bus, the stand-in service and the program
// (in the profile given), signed in and translating.
export async function startTranslating(profile = newProfile()) {
  const pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
  const bus = await privateSessionBus()
  const service = await startService()
  const app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
  await signInAndTranslate(app)
  return { pulse, bus, service, app }
}

// Emits `count` subtitle lines from the main page, as it does while translating, `rate` a second (0: as
// fast as the bridge takes them); line i has the id `${prefix}${i}` and comes from the microphone when i is odd.
export function emitLines(app, first, count, rate, prefix = 'line-') {
  return app.run('main', `
    const [first, count, rate, prefix] = args
    const start = performance.now()
    for (let i = first; i < first + count; i++) {
      const message = { id: prefix + i, message: '第 ' + i + ' 句：我们今天讨论下一季度的预算和招聘计划', source: 'zh',
        target: 'en', isFinish: true, time: i, createdAt: i, updatedAt: i,
        translatedText: 'Sentence ' + i + ': today we discuss the budget and hiring plan for next quarter' }
      await window.__QUORIX_IPC__.invoke('event.emit', { event: 'subtitle_message', payload: { message, sourceType: i % 2 ? 'mic' : 'system' } })
      if (rate) {
        const due = start + ((i - first + 1) * 1000) / rate
        const wait = due - performance.now()
        if (wait > 0) await new Promise((r) => setTimeout(r, wait))
      }
    }
    return null`, [first, count, rate, prefix])
}
