// Counts web-process crashes at quit: the program is started, signed in and translating, then its main
// window is closed, `rounds` times. The web process leaves no core here, so a crash is read from the
// kernel's log: a fault line ("segfault at", "trap") naming one of its threads. Also counted: quits
// after which the web process still ran when the program had ended.
//   node tests/e2e/quit-crashes.bench.mjs [--program PATH] [--rounds N]
// Run it like the e2e suites: inside a network namespace of its own, under tools/test-session.
import { readdirSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { startApp, programOutput, pidOf, webProcessesOf, isRunning, waitFor, profileFor, program as built } from './harness.mjs'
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

const threadsOf = (pid) => { try { return readdirSync(`/proc/${pid}/task`).map(Number) } catch { return [] } }
const kernelLog = () => { try { return execFileSync('dmesg', { encoding: 'utf8' }) } catch { return '' } }
// Fault lines of the kernel's log since `before` that name one of the threads.
const faultsOf = (before, threads) => kernelLog().slice(before.length).split('\n')
  .filter((l) => /segfault at|trap|general protection/.test(l) && threads.some((t) => l.includes(`[${t}]`)))

const pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
const bus = await startSessionBus()
const service = await startService()
const speech = await pulse.speak('The web process must end before the program does.')
let playing = true
const players = ['speakers', 'microphone'].map(async (device) => {
  while (playing) await pulse.play(speech, device).catch(() => undefined)
})

let crashes = 0, outlived = 0, ends = 0, failures = 0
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
      const before = kernelLog()
      await app.in('main')
      await app.driver.executeScript('setTimeout(() => window.close(), 50)')
      const code = await app.exitCode(30000)
      const stillRunning = web.filter((w) => isRunning(w.pid)).length
      await waitFor(() => web.every((w) => !isRunning(w.pid)), { timeout: 15000, what: 'the web process to end' }).catch(() => undefined)
      const faults = faultsOf(before, threads)
      ends++
      crashes += faults.length ? 1 : 0
      outlived += stillRunning ? 1 : 0
      console.log(`round ${round}: exit ${code}, web process running after the program: ${stillRunning}, faults ${JSON.stringify(faults)}`)
    } catch (error) {
      failures++
      console.log(`round ${round}: not counted: ${error.message}\n${programOutput(profile).err.slice(-500)}`)
    } finally {
      await app?.stop()
    }
  }
} finally {
  playing = false
  await Promise.all(players)
  await service.stop()
  await bus.stop()
  await pulse.stop()
}
console.log(`${binary}: web process crashes in ${crashes} of ${ends} quits while translating; it outlived the program in ${outlived}; ${failures} rounds not counted`)
