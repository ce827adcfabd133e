// Counts web-process crashes at quit: the program is started, signed in and translating, then its main
// window is closed, `rounds` times. Each run gets a folder of its own as working directory and no core
// size limit, so a web process that crashes leaves a core there (the kernel's pattern is "core").
//   node tests/e2e/quit-crashes.bench.mjs [--program PATH] [--rounds N]
// Run it like the e2e suites: inside a network namespace of its own, under tools/test-session.
import { mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { startApp, newLoggedProfile, programOutput, pidOf, webProcessesOf, isRunning, startTranslating, waitFor, program as built } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startPulse, nullSink, SPEAKERS } from './pulse.mjs'
import { startSessionBus } from './session-bus.mjs'

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at > 0 ? process.argv[at + 1] : fallback
}
const binary = option('--program', built)
const rounds = Number(option('--rounds', '100'))

// A profile whose launcher lifts the core size limit and starts the program in a folder of its own.
function coreProfile() {
  const profile = newLoggedProfile()
  const cwd = join(profile.dir, 'cwd')
  mkdirSync(cwd)
  writeFileSync(profile.wrapper, `#!/bin/sh\nulimit -c unlimited\ncd "${cwd}"\n` +
    `"${binary}" "$@" >>"${profile.stdoutFile}" 2>>"${profile.stderrFile}" &\n` +
    `echo $! > "${profile.pidFile}"\nwait $!\necho $? > "${profile.exitCodeFile}"\n`)
  return { ...profile, cwd }
}

// The programs whose cores lie in the folder, as `file` names them.
const coresIn = (cwd) => readdirSync(cwd).filter((f) => f.startsWith('core'))
  .map((f) => execFileSync('file', ['-b', join(cwd, f)], { encoding: 'utf8' }).match(/from '([^']*)'/)?.[1] ?? f)

const pulse = await startPulse({ sinks: [SPEAKERS, nullSink('microphone', 'Microphone')], defaultSource: 'microphone.monitor' })
const bus = await startSessionBus()
const service = await startService()
const speech = await pulse.speak('The web process must end before the program does.')
let playing = true
const players = ['speakers', 'microphone'].map(async (device) => {
  while (playing) await pulse.play(speech, device).catch(() => undefined)
})

let crashes = 0, ends = 0, failures = 0
try {
  for (let round = 1; round <= rounds; round++) {
    const profile = coreProfile()
    let app
    try {
      app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
      await startTranslating(app)
      const web = webProcessesOf(pidOf(profile))
      // Subtitles arriving: the pages draw while the quit comes.
      await waitFor(async () => (await service.control('GET', '/__control/socket')).mic.chunks > 10, { timeout: 20000, what: 'audio at the service' })
      await app.in('main')
      await app.driver.executeScript('setTimeout(() => window.close(), 50)')
      const code = await app.exitCode(30000)
      await waitFor(() => web.every((w) => !isRunning(w.pid)), { timeout: 15000, what: 'the web process to end' }).catch(() => undefined)
      const cores = coresIn(profile.cwd)
      const webCores = cores.filter((c) => /WebKitWebProcess/.test(c))
      ends++
      crashes += webCores.length ? 1 : 0
      console.log(`round ${round}: exit ${code}, cores ${JSON.stringify(cores)}`)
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
console.log(`${binary}: web process cores in ${crashes} of ${ends} quits while translating (${failures} rounds not counted)`)
