// Pause and resume pressed in quick succession in the subtitle window: whatever the gap, the last toggle
// the subtitle window sent holds in both windows, in capture, in the connections and in the microphone
// test's button. The last toggle, not the count of presses: a state the main window reports between two
// presses turns the button, and the next press then means what the button shows.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { waitFor, sleep, stopAll } from './harness.mjs'
import { startTranslating, TRANSLATING } from './translating.mjs'

const PAUSED = /翻译暂停\.\.\.|Translation paused\.\.\./

describe('quick pause and resume from the subtitle window', () => {
  let pulse, bus, service, app

  const socket = () => service.control('GET', '/__control/socket')

  // Everything that must agree with the last press, read in one go.
  async function state() {
    const main = (await app.run('main', `return {
      label: document.querySelector('.start-area button')?.textContent.trim() ?? '',
      micTestDisabled: document.querySelector('.mic-card .mic-button')?.disabled ?? null,
    }`)).value
    const subtitle = (await app.run('subtitle', `return document.querySelector('.subtitle-footer .play')?.className ?? ''`)).value
    const capture = await app.value('main', 'get_capture_status')
    const s = await socket()
    return { ...main, subtitle, capture, open: s.mic.open + s.system.open, chunks: [s.mic.chunks, s.system.chunks] }
  }

  function agrees(s, playing) {
    return (playing ? TRANSLATING : PAUSED).test(s.label) &&
      s.subtitle.includes(playing ? 'pause' : 'resume') &&
      s.capture.mic_capturing === playing && s.capture.system_capturing === playing &&
      s.open === (playing ? 2 : 0) && s.micTestDisabled === playing
  }

  // Presses the subtitle window's play button `times` times, `gap` ms apart, inside its page, and
  // resolves with the last toggle the main window received.
  async function press(times, gap) {
    await app.run('main', 'window.__toggles = []')
    const r = await app.run('subtitle', `
      const button = () => document.querySelector('.subtitle-footer .play')
      for (let i = 0; i < args.times; i++) {
        if (i > 0) await new Promise((r) => setTimeout(r, args.gap))
        button().click()
      }`, { times, gap })
    assert.equal(r.ok, true, JSON.stringify(r))
    const toggles = await waitFor(async () => {
      const list = (await app.run('main', 'return window.__toggles')).value
      return list.length === times ? list : null
    }, { what: 'the toggles to come back', timeout: 20000 })
    return toggles.at(-1)
  }

  before(async () => {
    ;({ pulse, bus, service, app } = await startTranslating())
    await waitFor(async () => agrees(await state(), true), { what: 'translation to run', timeout: 60000 })
    await app.run('main', `window.__toggles = []
      window.__QUORIX_IPC__.subscribe((name, p) => { if (name === 'subtitle_play_toggle') window.__toggles.push(p.playing) })`)
  })
  after(() => stopAll(app, service, bus, pulse))

  for (const gap of [0, 20, 50, 150]) {
    for (const presses of [2, 3]) {
      test(`${presses} presses ${gap} ms apart: the last toggle holds everywhere`, async () => {
        const playing = await press(presses, gap)
        let last = null
        await waitFor(async () => agrees((last = await state()), playing), { what: 'agreement', timeout: 30000 })
          .catch((error) => assert.fail(`${error.message}: ${JSON.stringify(last)}`))
        // And it holds: nothing late undoes it.
        await sleep(1500)
        const held = await state()
        assert.ok(agrees(held, playing), JSON.stringify(held))
        if (playing) {
          await waitFor(async () => {
            const now = await state()
            return now.chunks[0] > held.chunks[0] + 5 && now.chunks[1] > held.chunks[1] + 5
          }, { what: 'audio on both channels', timeout: 20000 })
        } else {
          // A while later still none came.
          await sleep(1500)
          assert.deepEqual((await state()).chunks, held.chunks, 'no audio while paused')
          // Back to running for the next case.
          assert.equal(await press(1, 0), true)
          await waitFor(async () => agrees(await state(), true), { what: 'the resume', timeout: 30000 })
        }
      })
    }
  }
})
