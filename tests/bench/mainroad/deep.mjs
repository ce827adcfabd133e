// CPU of the web process's main thread (both windows' pages) for a hostile "stt" record: the stand-in's
// `deep` switch sends each channel one line whose createdAt is nested `levels` lists deep (1,000,000:
// about 2 MB), followed by a plain line; measured from the deep line's sending until the plain line of
// both channels shows in the subtitle window. A plain line alone, measured the same way, is the control,
// and a second of translating with no line the rate the page spends anyway (its audio chunks).
//   node tests/bench/mainroad/deep.mjs [program, default the build's] [levels, default 1000000] [rounds, default 5]
//   (needs a display and the stand-in's port: tools/bench-deep)
import { finders, pidOf, privateSessionBus, profileFor, program, sleep, startApp, stopAll, waitFor, webProcessesOf } from '../../e2e/harness.mjs'
import { startService } from '../../e2e/localservice.mjs'
import { nullSink, SPEAKERS, startPulse } from '../../e2e/pulse.mjs'
import { signInAndTranslate } from '../../e2e/translating.mjs'
import { cpuSeconds } from './translating.mjs'
import { quantile } from '../quantile.mjs'

const binary = process.argv[2] || program
const LEVELS = Number(process.argv[3]) || 1000000
const ROUNDS = Math.max(1, Number(process.argv[4]) || 5)
const PLAIN = 'word word word word wor'

let pulse, bus, service, app
try {
  pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
  bus = await privateSessionBus()
  service = await startService()
  const profile = profileFor(binary)
  app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
  await signInAndTranslate(app)
  await waitFor(async () => {
    const s = await service.control('GET', '/__control/socket')
    return s.mic.starts >= 1 && s.system.starts >= 1
  }, { timeout: 30000, what: 'both connections started' })
  const web = webProcessesOf(pidOf(profile)).map((p) => p.pid)
  const mainThreads = () => web.reduce((sum, pid) => sum + cpuSeconds(pid, pid), 0)
  const plainShown = async () =>
    (await app.run('subtitle', `return [...document.querySelectorAll('.subtitle-text')].filter((e) => e.textContent === '${PLAIN}').length`)).value
  const { element } = finders(app)
  await element('subtitle', '.subtitle-list')

  // Main-thread CPU (ms) and wall time (ms) from `send` until the next plain line of both channels shows.
  async function measure(send) {
    const shown = await plainShown()
    const cpu = mainThreads()
    const begin = performance.now()
    await send()
    if ((await service.control('POST', '/__control/socket/line', { chars: PLAIN.length })).sent !== 2) throw new Error('no plain line sent')
    await waitFor(async () => (await plainShown()) >= shown + 2, { timeout: 120000, what: 'the plain line of both channels' })
    return { cpu: (mainThreads() - cpu) * 1000, wall: performance.now() - begin }
  }

  const rows = { plain: [], deep: [], idle: [] }
  for (let round = 1; round <= ROUNDS; round++) {
    const cpu = mainThreads()
    await sleep(1000)
    rows.idle.push({ cpu: (mainThreads() - cpu) * 1000 })
    rows.plain.push(await measure(async () => {}))
    rows.deep.push(await measure(async () => {
      if ((await service.control('POST', '/__control/socket/deep', { levels: LEVELS })).sent !== 2) throw new Error('no deep line sent')
    }))
    console.log(`round ${round}: 1 s without a line ${rows.idle.at(-1).cpu.toFixed(0)} ms CPU, plain line ${rows.plain.at(-1).cpu.toFixed(0)} ms CPU (${rows.plain.at(-1).wall.toFixed(0)} ms wall), ` +
      `two deep records + plain line ${rows.deep.at(-1).cpu.toFixed(0)} ms CPU (${rows.deep.at(-1).wall.toFixed(0)} ms wall)`)
  }
  const median = (list, key) => quantile(list.map((r) => r[key]).sort((a, b) => a - b), 0.5).toFixed(0)
  console.log(`${binary}: web main thread, ${LEVELS} levels deep, median of ${ROUNDS}: 1 s without a line ${median(rows.idle, 'cpu')} ms CPU, ` +
    `plain line ${median(rows.plain, 'cpu')} ms CPU (${median(rows.plain, 'wall')} ms wall), ` +
    `two deep records + plain line ${median(rows.deep, 'cpu')} ms CPU (${median(rows.deep, 'wall')} ms wall); ` +
    `min/max deep ${Math.min(...rows.deep.map((r) => r.cpu)).toFixed(0)}/${Math.max(...rows.deep.map((r) => r.cpu)).toFixed(0)} ms`)
} finally {
  await stopAll(app, service, bus, pulse)
}
