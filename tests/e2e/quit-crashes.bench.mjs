// Counts web-process crashes at quit: the program is started, signed in and translating, then ended by
// its main window's close or a quit signal (in turn, or as --ends says), `rounds` times. The web process
// leaves no core here, so a crash is read from the kernel's log: a fault line ("segfault at", "trap")
// naming one of its threads. Also counted: quits after which the web process still ran when the program
// had ended, or 5 s after the request; and how long the windows stayed on screen after the request.
// --busy N runs N busy loops beside it all, for a loaded machine.
//   node tests/e2e/quit-crashes.bench.mjs [--program PATH] [--rounds N] [--ends close,SIGINT] [--busy N]
// Run it like the e2e suites: inside a network namespace of its own, under tools/test-session.
import { readdirSync } from 'node:fs'
import { execFileSync, spawn } from 'node:child_process'
import { startApp, programOutput, pidOf, webProcessesOf, isRunning, waitFor, sleep, profileFor, programWindows, anyShown, program as built } from './harness.mjs'
import { startService } from './localservice.mjs'
import { signInAndTranslate } from './translating.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at > 0 ? process.argv[at + 1] : fallback
}
const binary = option('--program', built)
const rounds = Number(option('--rounds', '100'))
const endings = option('--ends', 'close,SIGINT').split(',')
const busy = Array.from({ length: Number(option('--busy', '0')) },
  () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }))

const threadsOf = (pid) => { try { return readdirSync(`/proc/${pid}/task`).map(Number) } catch { return [] } }
const kernelLog = () => { try { return execFileSync('dmesg', { encoding: 'utf8' }) } catch { return '' } }
// Fault lines of the kernel's log since `before` that name one of the threads.
const faultsOf = (before, threads) => kernelLog().slice(before.length).split('\n')
  .filter((l) => /segfault at|trap|general protection/.test(l) && threads.some((t) => l.includes(`[${t}]`)))
const ENDS = {
  close: async (app) => {
    await app.in('main')
    await app.driver.executeScript('setTimeout(() => window.close(), 50)')
  },
  SIGINT: async (app) => process.kill(pidOf(app.profile), 'SIGINT'),
  SIGTERM: async (app) => process.kill(pidOf(app.profile), 'SIGTERM'),
}

const pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
const bus = await startSessionBus()
const service = await startService()
const speech = await pulse.speak('The web process must end before the program does.')
let playing = true
const players = ['speakers', 'microphone'].map(async (device) => {
  while (playing) await pulse.play(speech, device).catch(() => undefined)
})

let crashes = 0, outlived = 0, lingered = 0, ends = 0, failures = 0
const shownFor = []
try {
  for (let round = 1; round <= rounds; round++) {
    const profile = profileFor(binary)
    let app
    try {
      app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
      await signInAndTranslate(app)
      const web = webProcessesOf(pidOf(profile))
      // Subtitles arriving: the pages draw while the quit comes.
      await waitFor(async () => (await service.control('GET', '/__control/socket')).mic.chunks > 10, { timeout: 20000, what: 'audio at the service' })
      const threads = web.flatMap((w) => threadsOf(w.pid))
      const how = endings[(round - 1) % endings.length]
      const ids = programWindows()
      const before = kernelLog()
      await ENDS[how](app)
      const asked = Date.now()
      let shown = null
      const watching = (async () => {
        while (shown === null && Date.now() - asked < 30000) {
          if (!anyShown(ids)) shown = Date.now() - asked
          else await sleep(50)
        }
      })()
      const late = sleep(5000).then(() => web.filter((w) => isRunning(w.pid)).length)
      const code = await app.exitCode(30000)
      const stillRunning = web.filter((w) => isRunning(w.pid)).length
      const after5s = await late
      await watching
      await waitFor(() => web.every((w) => !isRunning(w.pid)), { timeout: 15000, what: 'the web process to end' }).catch(() => undefined)
      const faults = faultsOf(before, threads)
      ends++
      crashes += faults.length ? 1 : 0
      outlived += stillRunning ? 1 : 0
      lingered += after5s ? 1 : 0
      if (shown !== null) shownFor.push(shown)
      console.log(`round ${round} (${how}): exit ${code}, windows shown ${shown ?? '>30000'} ms after the request, ` +
        `web process running after the program: ${stillRunning}, 5 s after the request: ${after5s}, faults ${JSON.stringify(faults)}`)
    } catch (error) {
      failures++
      console.log(`round ${round}: not counted: ${error.message}\n${programOutput(profile).err.slice(-500)}`)
    } finally {
      await app?.stop()
    }
  }
} finally {
  playing = false
  for (const loop of busy) loop.kill('SIGKILL')
  await Promise.all(players)
  await service.stop()
  await bus.stop()
  await pulse.stop()
}
shownFor.sort((a, b) => a - b)
const at = (q) => shownFor.length ? shownFor[Math.min(shownFor.length - 1, Math.floor(q * shownFor.length))] : NaN
console.log(`${binary}: web process crashes in ${crashes} of ${ends} quits while translating (${endings.join(', ')}, ` +
  `${busy.length} busy loops); it outlived the program in ${outlived}, ran 5 s after the request in ${lingered}; ` +
  `windows shown after the request: median ${at(0.5)} ms, max ${shownFor.at(-1) ?? NaN} ms; ${failures} rounds not counted`)
