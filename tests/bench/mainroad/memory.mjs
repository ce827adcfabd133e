// Memory at rest: the proportional set size of every process of the program showing its main page,
// against WebKitGTK's MiniBrowser showing the same built page (frontend/dist served on loopback), each
// started alone and left to settle. Prints each process, the totals and their ratio.
//   node tests/bench/mainroad/memory.mjs [settle seconds, default 15]   (needs a display: tools/bench-memory)
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, extname, normalize } from 'node:path'
import { root, program, sleep, waitFor, privateSessionBus } from '../../e2e/harness.mjs'
import { createService } from '../../../localservice/src/service.js'
import { processTree, pssKiB, cpuSeconds } from './translating.mjs'

const SETTLE_S = Math.max(5, Number(process.argv[2]) || 15)
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const GOAL = 1.2
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.ico': 'image/x-icon', '.json': 'application/json', '.woff2': 'font/woff2' }

function serveDist() {
  const dist = join(root, 'frontend/dist')
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
    const file = join(dist, path === '/' ? 'index.html' : path)
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file))
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// Starts the command, waits for its web process, lets it settle and reads the tree's PSS.
async function measure(label, argv, env) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'ignore', 'ignore'] })
  try {
    await waitFor(() => processTree(child.pid).some((p) => p.name.startsWith('WebKitWebProces')),
      { timeout: 30000, what: `${label}'s web process` })
    await sleep(SETTLE_S * 1000)
    // The CPU of the last seconds too: at rest it should be next to nothing.
    const before = new Map(processTree(child.pid).map((p) => [p.pid, cpuSeconds(p.pid)]))
    await sleep(5000)
    const tree = processTree(child.pid).map((p) => ({ ...p, pss: pssKiB(p.pid), cpu: (cpuSeconds(p.pid) - (before.get(p.pid) ?? 0)) / 5 }))
    const total = tree.reduce((sum, p) => sum + p.pss, 0)
    console.log(`${label}: ${(total / 1024).toFixed(1)} MiB PSS`)
    for (const p of tree) {
      console.log(`  ${`${p.name} (${p.pid})`.padEnd(36)} ${(p.pss / 1024).toFixed(1).padStart(8)} MiB   ${(p.cpu * 1000).toFixed(1).padStart(6)} ms/s CPU`)
    }
    return total
  } finally {
    child.kill('SIGTERM')
    await Promise.race([new Promise((r) => child.on('exit', r)), sleep(5000)])
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
  }
}

async function main() {
  const profile = mkdtempSync(join(tmpdir(), 'quorix-bench-memory-'))
  const env = (name) => ({
    ...process.env,
    XDG_DATA_HOME: join(profile, name, 'data'),
    XDG_CACHE_HOME: join(profile, name, 'cache'),
    XDG_CONFIG_HOME: join(profile, name, 'config'),
  })
  const service = createService({ log: () => {} })
  await service.listen()
  const dist = await serveDist()
  const bus = await privateSessionBus()
  try {
    console.log(`Memory at rest after ${SETTLE_S} s, every process (aim: the program ≤ ${GOAL} × MiniBrowser)`)
    const ours = await measure('quorix-translator, main page', [program],
      { ...env('program'), DBUS_SESSION_BUS_ADDRESS: bus.address })
    const url = `http://127.0.0.1:${dist.address().port}/index.html`
    const theirs = await measure(`MiniBrowser, ${url}`, [MINIBROWSER, url], env('minibrowser'))
    console.log(`program / MiniBrowser PSS: ${(ours / theirs).toFixed(2)}`)
  } finally {
    await bus.stop()
    dist.close()
    await service.close()
    rmSync(profile, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error)
  process.exit(1)
})
