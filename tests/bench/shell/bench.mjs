// Measures the page-to-program bridge of the real program: command round trips, event delivery to
// both windows and the time to serve the largest embedded asset. Run it with tools/bench-shell.
import { startApp } from '../../e2e/harness.mjs'

const app = await startApp()
try {
  const calls = Number(process.env.BENCH_CALLS ?? 1000)
  const rt = await app.run('main', `
    const times = []
    const begin = performance.now()
    for (let i = 0; i < ${calls}; i++) {
      const t = performance.now()
      await window.__QUORIX_IPC__.invoke('greet', { name: 'bench' })
      times.push(performance.now() - t)
    }
    const total = performance.now() - begin
    times.sort((a, b) => a - b)
    return { median: times[Math.floor(times.length / 2)], p99: times[Math.floor(times.length * 0.99)], mean: total / ${calls} }`)
  // The page clock may be coarsened to whole milliseconds; the mean over all calls is exact.
  console.log(`greet round trip over ${calls} calls: median ${rt.value.median.toFixed(3)} ms, p99 ${rt.value.p99.toFixed(3)} ms, mean ${rt.value.mean.toFixed(3)} ms`)

  const events = Number(process.env.BENCH_EVENTS ?? 5000)
  for (const label of ['main', 'subtitle']) {
    await app.run(label, `
      window.__bench = { count: 0, last: 0 }
      await window.__QUORIX_IPC__.invoke('event.listen', { event: 'bench_event' })
      window.__QUORIX_IPC__.subscribe((name) => { if (name === 'bench_event') { window.__bench.count++; window.__bench.last = performance.now() } })`)
  }
  const start = await app.run('main', `
    window.__benchStart = performance.now()
    const sends = []
    for (let i = 0; i < ${events}; i++) sends.push(window.__QUORIX_IPC__.invoke('event.emit', { event: 'bench_event', payload: { i, data: 'x'.repeat(64) } }))
    await Promise.all(sends)
    return window.__benchStart`)
  const deadline = Date.now() + 60000
  let done
  for (;;) {
    const main = (await app.run('main', 'return window.__bench')).value
    const sub = (await app.run('subtitle', 'return window.__bench.count')).value
    if ((main.count >= events && sub >= events) || Date.now() > deadline) {
      done = main
      break
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  const seconds = (done.last - start.value) / 1000
  console.log(`events: ${events} emitted from a page, delivered to both windows in ${seconds.toFixed(3)} s: ${(2 * events / seconds).toFixed(0)} deliveries per second`)

  const asset = await app.run('main', `
    const urls = [...document.querySelectorAll('script[src], link[href]')]
      .map((e) => e.getAttribute('src') || e.getAttribute('href')).filter((u) => u.startsWith('/assets/'))
    let best = null
    for (const u of urls) {
      const r = await fetch(u)
      const b = await r.arrayBuffer()
      if (!best || b.byteLength > best.size) best = { url: u, size: b.byteLength }
    }
    const times = []
    for (let i = 0; i < 20; i++) {
      const t = performance.now()
      await (await fetch(best.url, { cache: 'no-store' })).arrayBuffer()
      times.push(performance.now() - t)
    }
    times.sort((a, b) => a - b)
    return { ...best, median: times[10] }`)
  console.log(`largest asset ${asset.value.url} (${asset.value.size} bytes): served in ${asset.value.median.toFixed(3)} ms (median of 20)`)
} finally {
  await app.stop()
}
