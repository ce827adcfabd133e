// The main road: a new user signs in, starts translation, speaks and plays a video, and reads both sides
// in the subtitle window; then pause, a lost network, exhausted credit, closing the window, signing out.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, newProfile, waitFor, sleep, root, privateSessionBus, finders, settledScreenshot, stopAll } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'

const ACCOUNT = { account: '13800138000', password: 'quorix123' }
// The page's own texts in either interface language the system may pick.
const TEXT = {
  translating: /翻译中\.\.\.|Translating\.\.\./,
  start: /开始翻译|Start Translation/,
  reconnecting: /网络异常，正在尝试重新连接|Network error, attempting to reconnect/,
  outOfCredit: /额度不足，已停止翻译|Out of credit\. Translation stopped\./,
}

// What the stand-in counts as the sound's length: 20 ms frames above an RMS of 500, first to last.
function voicedSeconds(wavFile) {
  const wav = readFileSync(wavFile)
  const rate = wav.readUInt32LE(24)
  let offset = 12
  while (offset + 8 <= wav.length && wav.toString('ascii', offset, offset + 4) !== 'data') offset += 8 + wav.readUInt32LE(offset + 4)
  const start = offset + 8
  const samples = Math.floor(Math.min(wav.readUInt32LE(offset + 4), wav.length - start) / 2)
  const frame = Math.round(rate * 0.02)
  let first = -1
  let last = -1
  for (let f = 0; (f + 1) * frame <= samples; f++) {
    let sq = 0
    for (let i = 0; i < frame; i++) sq += wav.readInt16LE(start + 2 * (f * frame + i)) ** 2
    if (Math.sqrt(sq / frame) > 500) {
      if (first < 0) first = f
      last = f
    }
  }
  return first < 0 ? 0 : (last - first + 1) * 0.02
}

class Windows {
  constructor(app) {
    this.app = app
    this.driver = app.driver
  }

  find(label, css, text) {
    return finders(this.app).find(label, css, text)
  }

  element(label, css, { text, what = `${css} in ${label}`, timeout = 15000 } = {}) {
    return finders(this.app).element(label, css, text, what, timeout)
  }

  async click(label, css, options) {
    await (await this.element(label, css, options)).click()
  }

  // The subtitle window shows its header and footer only under the pointer.
  async clickInSubtitle(css) {
    await this.app.in('subtitle')
    const page = await this.element('subtitle', '.subtitle-page')
    await this.driver.actions().move({ origin: page }).perform()
    const target = await this.element('subtitle', css)
    await this.driver.actions().move({ origin: target }).perform()
    await sleep(400)
    await target.click()
  }

  async subtitleShown() {
    return this.app.value('main', 'window.is_visible', { label: 'subtitle' })
  }

  async capture() {
    return this.app.value('main', 'get_capture_status')
  }

  async screenshot(label, name) {
    await settledScreenshot(this.app, label, name)
  }
}

// The bubbles of the subtitle window: [{ channel, text, translation, left, right }].
const BUBBLES = `
  return [...document.querySelectorAll('.subtitle-row')].map((row) => {
    const bubble = row.querySelector('.subtitle-bubble')
    const box = (bubble || row).getBoundingClientRect()
    return {
      channel: row.classList.contains('mic') ? 'mic' : row.classList.contains('system') ? 'system' : '?',
      text: row.querySelector('.subtitle-text')?.textContent ?? '',
      translation: row.querySelector('.subtitle-translation')?.textContent ?? '',
      left: box.left, right: box.right, width: document.documentElement.clientWidth,
    }
  })`

// Every subtitle_message the subtitle window receives: [channel, id, isFinish, text, translation].
const RECORD_LINES = `
  window.__lines = []
  window.__QUORIX_IPC__.subscribe((name, p) => {
    if (name === 'subtitle_message' && p && p.message) {
      window.__lines.push([p.sourceType, p.message.id, p.message.isFinish, p.message.message, p.message.translatedText])
    }
  })`

const lengthIn = (text) => {
  const m = /(\d+(?:\.\d)?)\s*(?:s|秒)/.exec(text)
  return m ? Number(m[1]) : NaN
}

describe('the main road against the stand-in service', () => {
  let pulse, bus, service, app, ui
  const socketStats = () => service.control('GET', '/__control/socket')
  const chunks = async () => {
    const s = await socketStats()
    return { mic: s.mic.chunks, system: s.system.chunks, open: s.mic.open + s.system.open }
  }
  // Audio reaches the stand-in on both channels: more chunks of each within the bound.
  const flowing = async (what) => {
    const before = await chunks()
    await waitFor(async () => {
      const now = await chunks()
      return now.mic > before.mic + 5 && now.system > before.system + 5
    }, { timeout: 15000, what })
  }

  // Each case after the first starts from translation running, whatever the case before it left.
  async function translating() {
    if (await ui.find('main', '.start.running', TEXT.translating)) return
    if (await ui.find('main', '.start.running')) {
      // Paused from the subtitle window.
      await ui.clickInSubtitle('.subtitle-footer .play.resume')
    } else {
      await ui.click('main', '.start', { text: TEXT.start })
      const next = await waitFor(async () => ((await ui.find('main', '.login-mask #login-username')) && 'sign-in') ||
        ((await ui.find('main', '.start.running')) && 'running'), { what: 'the sign-in form or the running label' })
      if (next === 'sign-in') {
        await (await ui.element('main', '#login-username')).sendKeys(ACCOUNT.account)
        await (await ui.element('main', '#login-password')).sendKeys(ACCOUNT.password)
        await ui.click('main', '.login-mask .login-submit')
        await waitFor(async () => !(await ui.find('main', '.login-mask')), { what: 'the sign-in to finish' })
        await ui.click('main', '.start', { text: TEXT.start })
      }
    }
    await ui.element('main', '.start.running', { text: TEXT.translating, what: 'the running label' })
    await waitFor(async () => (await chunks()).open === 2, { what: 'both translation connections' })
  }

  before(async () => {
    // The computer's sound is the default sink; the microphone hears the second sink.
    pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
    bus = await privateSessionBus()
    service = await startService()
    app = await startApp(newProfile(), { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
    ui = new Windows(app)
    await ui.element('main', '#app .start', { what: 'the main page' })
    await app.run('subtitle', RECORD_LINES)
    await app.run('main', `window.__delivered = {}
      window.__QUORIX_IPC__.subscribe((name) => { window.__delivered[name] = (window.__delivered[name] ?? 0) + 1 })`)
  })
  after(() => stopAll(app, service, bus, pulse))

  test('a new user signs in and starts: both captures, both connections, the subtitle window', async () => {
    await ui.screenshot('main', 'mainroad-idle.png')
    await ui.click('main', '.start', { text: TEXT.start })
    await ui.element('main', '.login-mask #login-username', { what: 'the sign-in form' })
    await (await ui.element('main', '#login-username')).sendKeys(ACCOUNT.account)
    await (await ui.element('main', '#login-password')).sendKeys(ACCOUNT.password)
    await ui.click('main', '.login-mask .login-submit')
    await waitFor(async () => !(await ui.find('main', '.login-mask')), { what: 'the sign-in to finish' })
    assert.equal(await ui.subtitleShown(), false, 'signing in starts nothing')

    await ui.click('main', '.start', { text: TEXT.start })
    await ui.element('main', '.start.running', { text: TEXT.translating, what: 'the running label' })
    await waitFor(() => ui.subtitleShown(), { what: 'the subtitle window to show' })
    assert.deepEqual(await ui.capture(), { mic_capturing: true, system_capturing: true })
    await waitFor(async () => (await chunks()).open === 2, { what: 'both translation connections' })
    await flowing('audio on both channels')
    // While translating the page ignores the microphone's waveform, so the program does not deliver it.
    await app.run('main', 'window.__delivered = {}')
    const delivered = await waitFor(async () => {
      const counts = (await app.run('main', 'return window.__delivered')).value
      return counts.audio_pcm_base64 >= 60 ? counts : null
    }, { timeout: 20000, what: 'PCM events in the main page' })
    assert.equal(delivered.audio_waveform ?? 0, 0, JSON.stringify(delivered))
    await ui.screenshot('main', 'mainroad-translating.png')
  })

  test('speech into the microphone and sound from the computer come back as bubbles with their lengths', async () => {
    await translating()
    const micWav = await pulse.speak('Good morning everyone and welcome to the weekly meeting', 'mic.wav')
    const systemWav = await pulse.speak('This video explains how the tides follow the moon', 'system.wav')
    const played = { mic: voicedSeconds(micWav), system: voicedSeconds(systemWav) }
    assert.ok(played.mic > 1 && played.system > 1, `speech of a useful length: ${JSON.stringify(played)}`)

    await pulse.play(micWav, 'microphone')
    await pulse.play(systemWav, 'speakers')

    // What reached the subtitle window: interim lines, then the final one, of one utterance per channel.
    const lines = await waitFor(async () => {
      const list = (await app.run('subtitle', 'return window.__lines')).value
      const finished = (channel) => list.some(([ch, , fin]) => ch === channel && fin)
      return finished('mic') && finished('system') ? list : null
    }, { timeout: 30000, what: 'a final line of each channel' })
    const finals = {}
    for (const channel of ['mic', 'system']) {
      const own = lines.filter(([ch]) => ch === channel)
      assert.equal(new Set(own.map(([, id]) => id)).size, 1, `${channel}: one utterance: ${JSON.stringify(own)}`)
      assert.ok(own.length >= 2 && own[0][2] === false, `${channel}: interim lines before the final one: ${JSON.stringify(own)}`)
      finals[channel] = own.find(([, , fin]) => fin)
      const heard = lengthIn(finals[channel][3])
      assert.ok(Math.abs(heard - played[channel]) <= 0.2, `${channel}: heard ${heard} s, played ${played[channel].toFixed(2)} s`)
    }
    // The microphone speaks the source language (Chinese by default) into the target (English); the
    // computer's sound the other way round.
    assert.match(finals.mic[3], /^mic 第 1 句/)
    assert.match(finals.mic[4], /^mic utterance 1, /)
    assert.match(finals.system[3], /^system utterance 1, /)
    assert.match(finals.system[4], /^system 第 1 句/)

    // One bubble per utterance, updated in place to the final text: the microphone's on the right, the
    // computer's sound on the left.
    const bubbles = await waitFor(async () => {
      const list = (await app.run('subtitle', BUBBLES)).value
      const shows = (channel) => list.some((b) => b.channel === channel && b.text === finals[channel][3])
      return shows('mic') && shows('system') ? list : null
    }, { what: 'the final bubble of each channel' })
    const mic = bubbles.filter((b) => b.channel === 'mic')
    const system = bubbles.filter((b) => b.channel === 'system')
    assert.equal(mic.length, 1, JSON.stringify(bubbles))
    assert.equal(system.length, 1, JSON.stringify(bubbles))
    assert.equal(mic[0].translation, finals.mic[4])
    assert.equal(system[0].translation, finals.system[4])
    assert.ok(mic[0].right > system[0].right && mic[0].left > system[0].left, JSON.stringify(bubbles))
    await ui.screenshot('subtitle', 'mainroad-subtitles.png')
  })

  test('pause from the subtitle window stops the audio reaching the service; resume restarts it', async () => {
    await translating()
    await ui.clickInSubtitle('.subtitle-footer .play.pause')
    await waitFor(async () => (await chunks()).open === 0, { what: 'both connections to close' })
    assert.deepEqual(await ui.capture(), { mic_capturing: false, system_capturing: false })
    await ui.element('main', '.start.running', { what: 'the paused label' })
    const paused = await chunks()
    await sleep(1500)
    const still = await chunks()
    assert.deepEqual([still.mic, still.system], [paused.mic, paused.system], 'no audio while paused')

    await ui.clickInSubtitle('.subtitle-footer .play.resume')
    await ui.element('main', '.start.running', { text: TEXT.translating })
    await waitFor(async () => (await chunks()).open === 2, { what: 'both connections again' })
    await flowing('audio after the resume')
  })

  test('a lost network shows the reconnecting notice and the audio flows again after the reconnect', async () => {
    await translating()
    const before = await socketStats()
    await service.control('POST', '/__control/socket/drop')
    await ui.element('main', '.toast-text', { text: TEXT.reconnecting, what: 'the reconnecting notice' })
    await waitFor(async () => {
      const s = await socketStats()
      return s.mic.connections > before.mic.connections && s.system.connections > before.system.connections &&
        s.mic.open + s.system.open === 2
    }, { timeout: 20000, what: 'both connections to come back' })
    await flowing('audio after the reconnect')
    assert.deepEqual(await ui.capture(), { mic_capturing: true, system_capturing: true }, 'capture ran on meanwhile')
  })

  test('exhausted credit stops capture and keeps the window open; the next start resumes into it', async () => {
    await translating()
    await service.control('POST', '/__control/socket/credit', { seconds: 0.5 })
    await ui.element('main', '.toast-text', { text: TEXT.outOfCredit, what: 'the out-of-credit notice' })
    await waitFor(async () => {
      const c = await ui.capture()
      return !c.mic_capturing && !c.system_capturing
    }, { what: 'capture to stop' })
    await ui.element('main', '.start', { text: TEXT.start })
    assert.equal(await ui.subtitleShown(), true, 'the subtitle window stays open')
    await service.control('POST', '/__control/socket/credit', { seconds: null })

    await ui.click('main', '.start', { text: TEXT.start })
    await ui.element('main', '.start.running', { text: TEXT.translating })
    assert.deepEqual(await ui.capture(), { mic_capturing: true, system_capturing: true })
    await flowing('audio after the new start')
    assert.equal(await ui.subtitleShown(), true)
  })

  test('closing the subtitle window stops translation', async () => {
    await translating()
    await ui.clickInSubtitle('.subtitle-header .control.close')
    await ui.click('subtitle', '.confirm-body .confirm')
    await waitFor(async () => !(await ui.subtitleShown()), { what: 'the subtitle window to hide' })
    await ui.element('main', '.start', { text: TEXT.start })
    await waitFor(async () => (await chunks()).open === 0, { what: 'both connections to close' })
    assert.deepEqual(await ui.capture(), { mic_capturing: false, system_capturing: false })
  })

  test('signing out while translating hides the subtitle window and stops capture', async () => {
    await translating()
    await waitFor(() => ui.subtitleShown(), { what: 'the subtitle window to show again' })
    await ui.click('main', '.titlebar-button[aria-label="设置"]')
    await ui.click('main', '.settings-item', { text: /退出登录|Log ?out|Sign out/i })
    await ui.click('main', '.settings-confirm')
    await waitFor(async () => !(await ui.subtitleShown()), { what: 'the subtitle window to hide' })
    await ui.element('main', '.login-mask', { what: 'the sign-in modal' })
    assert.deepEqual(await ui.capture(), { mic_capturing: false, system_capturing: false })
    await waitFor(async () => (await chunks()).open === 0, { what: 'both connections to close' })
  })
})
