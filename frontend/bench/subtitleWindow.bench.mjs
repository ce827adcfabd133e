// Main-thread CPU of the web process per subtitle line, in the real program's windows, with 200, 2,500
// and 5,000 lines in the list: the main page emits each line as it does while translating, 40 a second,
// and the subtitle window shows it. Run by tools/bench-subtitle inside a test session.
import { readFileSync } from 'node:fs'
import { startApp, newLoggedProfile, pidOf, webProcessesOf, sleep, waitFor } from '../../tests/e2e/harness.mjs'
import { emitLines } from '../../tests/e2e/translating.mjs'

const RATE = 40
const MEASURED = Number(process.env.BENCH_LINES ?? 400)
const COUNTS = [200, 2500, 5000]
const TICKS = 100 // clock ticks a second of /proc/PID/stat

// utime + stime of the process's main thread, in milliseconds.
function mainThreadMs(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS
}

const rows = (app) => app.run('subtitle', `return document.querySelectorAll('.subtitle-row').length`).then((r) => r.value)
// The list draws only the lines near its view: the newest one shown says all before it have landed.
const shows = (app, i) => app.run('subtitle', `return document.querySelector('[data-id$=":line-${i}"]') !== null`).then((r) => r.value)

async function main() {
const app = await startApp(newLoggedProfile())
try {
  await app.value('main', 'window.show', { label: 'subtitle' })
  await waitFor(() => app.value('main', 'window.is_visible', { label: 'subtitle' }), { what: 'the subtitle window' })
  const [web] = webProcessesOf(pidOf(app.profile))
  if (!web) throw new Error('no web process')
  console.log(`subtitle window, real program: main-thread CPU of the web process per line at ${RATE} lines a second ` +
    `(${MEASURED} lines measured each, both pages' work included)`)
  let next = 0
  for (const count of COUNTS) {
    await app.value('main', 'event.emit', { event: 'login_success', payload: null })
    await waitFor(async () => (await rows(app)) === 0, { what: 'an empty list' })
    for (let done = 0; done < count; done += 250) {
      const n = Math.min(250, count - done)
      await emitLines(app, next, n, 0)
      next += n
    }
    await waitFor(() => shows(app, next - 1), { timeout: 60000, what: `${count} lines` })
    await sleep(2000)
    const before = mainThreadMs(web.pid)
    const wall = performance.now()
    // In pieces, each within the automation's script time-out.
    for (let done = 0; done < MEASURED; done += 400) {
      const n = Math.min(400, MEASURED - done)
      await emitLines(app, next, n, RATE)
      next += n
    }
    await sleep(500)
    const cpu = mainThreadMs(web.pid) - before
    const seconds = (performance.now() - wall) / 1000
    console.log(`  ${String(count).padStart(5)} lines shown: ${(cpu / MEASURED).toFixed(2)} ms a line ` +
      `(${cpu.toFixed(0)} ms in ${seconds.toFixed(1)} s, ${((cpu / 10) / seconds).toFixed(0)} % of a core)`)
  }
} finally {
  await app.stop()
}
}

if (import.meta.url === `file://${process.argv[1]}`) await main()
