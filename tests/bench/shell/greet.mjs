// The command round trip from a page, `greet`, in the program against the smallest WebKitGTK program
// doing the same message-handler round trip (greet_minimal.c, built by tools/bench-greet), on the same
// display one after the other. The page clock is coarsened to whole milliseconds, so each page notes only
// when each call ends; the calls that end within one tick of the clock share the time since the last tick
// (a call over several ticks keeps its own), which gives both programs' medians and 99th percentiles
// below a millisecond the same way. The mean over all calls is exact.
//   node tests/bench/shell/greet.mjs <greet_minimal binary> [calls, default 2000]
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { startApp } from '../../e2e/harness.mjs'
import { quantile } from '../quantile.mjs'

const run = promisify(execFile)
const [minimal, callsArg] = process.argv.slice(2)
const CALLS = Math.max(100, Number(callsArg) || 2000)
const GOAL = 1.2

async function program() {
  const app = await startApp()
  try {
    const result = await app.run('main', `
      for (let i = 0; i < 50; i++) await window.__QUORIX_IPC__.invoke('greet', { name: 'bench' })
      const ends = [performance.now()]
      for (let i = 0; i < ${CALLS}; i++) {
        await window.__QUORIX_IPC__.invoke('greet', { name: 'bench' })
        ends.push(performance.now())
      }
      return ends`)
    return figures(result.value)
  } finally {
    await app.stop()
  }
}

async function reference() {
  const { stdout } = await run(minimal, [String(CALLS)], { timeout: 180000 })
  return figures(JSON.parse(stdout.trim().split('\n').at(-1)))
}

// ends[0] is the start, ends[i] when call i ended, on the coarse clock. Calls tick+1 .. i, of which
// only call i ended after the clock moved, took ends[i] - ends[tick] together. The calls after the
// clock's last move (under one tick together) are left out of the median and p99.
function figures(ends) {
  const times = []
  let tick = 0
  for (let i = 1; i < ends.length; i++) {
    if (ends[i] === ends[tick]) continue
    const count = i - tick
    for (let k = 0; k < count; k++) times.push((ends[i] - ends[tick]) / count)
    tick = i
  }
  times.sort((a, b) => a - b)
  return { median: quantile(times, 0.5), p99: quantile(times, 0.99), mean: (ends.at(-1) - ends[0]) / (ends.length - 1) }
}

const ours = await program()
const theirs = await reference()
const row = (name, r) => console.log(`  ${name.padEnd(30)} median ${r.median.toFixed(3).padStart(7)} ms   p99 ${r.p99.toFixed(3).padStart(7)} ms   mean ${r.mean.toFixed(3).padStart(7)} ms`)
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a')
console.log(`greet round trip, ${CALLS} calls each (aim: ≤ ${GOAL} × the minimal program)`)
row('quorix-translator', ours)
row('minimal WebKitGTK program', theirs)
console.log(`  ratio: median ${ratio(ours.median, theirs.median)}, p99 ${ratio(ours.p99, theirs.p99)}, mean ${ratio(ours.mean, theirs.mean)}`)
process.exit(0)
