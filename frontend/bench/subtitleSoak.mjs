// Translation runs while the main page sends the subtitle window 40 lines a second with its list full
// (5,000 lines), for SOAK_SECONDS (600 by default): reports every translation connection that ended.
// Run inside a test session in a network namespace of its own:
//   unshare -n bash -c 'ip link set lo up; tools/test-session node frontend/bench/subtitleSoak.mjs'
import { startTranslating } from '../../tests/bench/mainroad/translating.mjs'
import { emitLines } from '../../tests/e2e/translating.mjs'

const SECONDS = Number(process.env.SOAK_SECONDS ?? 600)
const RATE = 40
const ended = []
const started = Date.now()
const { app, service, stop } = await startTranslating({
  onConnection: (socket) => socket.on('disconnect', (reason) => ended.push({ at: (Date.now() - started) / 1000, reason })),
})
try {
  let next = 0
  for (; next < 5000; next += 250) await emitLines(app, next, 250, 0)
  console.log(`list full after ${((Date.now() - started) / 1000).toFixed(0)} s; ${RATE} lines a second for ${SECONDS} s`)
  const end = Date.now() + SECONDS * 1000
  while (Date.now() < end) {
    await emitLines(app, next, 400, RATE)
    next += 400
  }
  const open = service.translate.snapshot()
  console.log(`${next - 5000} lines at ${RATE} a second; connections open at the end: mic ${open.mic.open}, system ${open.system.open}`)
  console.log(ended.length ? `connections ended: ${JSON.stringify(ended)}` : 'no connection ended')
  process.exitCode = ended.length || open.mic.open !== 1 || open.system.open !== 1 ? 1 : 0
} finally {
  await stop()
}
