// CPU per second of audio while translating, the program against a reference floor measured in the same
// run. Each round runs the program (both channels translating a sweep and a tone, pointer off the
// windows), then the floor (tests/bench/floor) beside two parec readers asking what the program asks.
// Two phases each: the first seconds after the start, then with 24 earlier lines overflowing the
// subtitle window. Prints every process of each round, min/median/max and the ratio
// program ÷ (floor + capture) per round.
//   node tests/bench/mainroad/cpu.mjs <floor binary> [seconds per phase, default 30] [rounds, default 3]
//   (needs a display and the stand-in's port: tools/bench-cpu)
import { execFile, spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomUUID } from 'node:crypto'
import { promisify } from 'node:util'
import { root, sleep, waitFor, pidOf } from '../../e2e/harness.mjs'
import { startPulse } from '../../e2e/pulse.mjs'
import { createService, HOST, DEFAULT_PORT } from '../../../localservice/src/service.js'
import { issueToken } from '../../../localservice/src/tokens.js'
import { startTranslating, processTree, cpuSeconds, pointerToCorner, PLAY_RATE, SINKS } from './translating.mjs'

const run = promisify(execFile)
const FLOOR = process.argv[2]
const SECONDS = Math.max(5, Number(process.argv[3]) || 30)
const ROUNDS = Math.max(3, Number(process.argv[4]) || 3)
const EARLIER_LINES = 24
const AIMS = { first: 1.15, overflowing: 1.3 }
const PHASES = ['first', 'overflowing']
const PHASE_NAMES = { first: 'first minute', overflowing: `${EARLIER_LINES} earlier lines overflowing the window` }
const SOCKET_IO = join(root, 'frontend/node_modules/socket.io-client/dist/socket.io.min.js')
const DEMO_ACCOUNT = 10001

function kind(name) {
  if (name.startsWith('WebKitWebProces')) return 'web'
  if (name.startsWith('WebKitNetworkPr')) return 'network'
  if (name.startsWith('quorix-system')) return 'helper'
  if (name === 'parec') return 'parec'
  return 'UI'
}

// CPU of the processes per second of the wall time `play` takes, summed by kind.
async function measure(pids, play) {
  const before = new Map(pids().map((p) => [p.pid, cpuSeconds(p.pid)]))
  const begin = performance.now()
  await play()
  const wall = (performance.now() - begin) / 1000
  const byKind = {}
  for (const p of pids()) {
    const k = kind(p.name)
    byKind[k] = (byKind[k] ?? 0) + ((cpuSeconds(p.pid) - (before.get(p.pid) ?? 0)) * 1000) / wall
  }
  byKind.total = Object.values(byKind).reduce((a, b) => a + b, 0)
  byKind.processes = pids().map((p) => `${p.name} (${kind(p.name)})`).join(', ')
  return byKind
}

// Counts the "stt" chunks each channel's connection sends to the stand-in.
function chunkCounter() {
  const chunks = { system: 0, mic: 0 }
  return {
    chunks,
    onConnection(socket) {
      const channel = socket.data.channel
      socket.prependAny((event) => {
        if (event === 'stt' && channel in chunks) chunks[channel]++
      })
    },
    // Both channels carried chunks while `fn` ran.
    async carried(what, fn) {
      const start = { ...chunks }
      const result = await fn()
      const sent = { system: chunks.system - start.system, mic: chunks.mic - start.mic }
      if (sent.system === 0 || sent.mic === 0) throw new Error(`${what}: the stand-in received ${sent.system} system and ${sent.mic} mic chunks`)
      return result
    },
  }
}

function playBoth(pulse, audio) {
  return () => Promise.all([pulse.play(audio.sweep, 'speakers'), pulse.play(audio.tone, 'microphone')])
}

async function programRound(audio) {
  const counter = chunkCounter()
  const sockets = {}
  const { app, pulse, profile, stop } = await startTranslating({
    onConnection(socket) {
      counter.onConnection(socket)
      socket.prependAny((event, payload) => {
        if (event === 'start') sockets[socket.data.channel] = { socket, payload }
      })
    },
  })
  try {
    await pointerToCorner()
    await sleep(2000)
    const uiPid = pidOf(profile)
    const pids = () => processTree(uiPid)
    const play = playBoth(pulse, audio)
    const result = {}
    result.first = await counter.carried('program', () => measure(pids, play))
    // Earlier lines through the real road: the service's final lines on the system connection.
    const { socket, payload } = sockets.system
    const spoken = payload?.languages?.[0] ?? 'en'
    const target = payload?.targetLangs?.[0] ?? 'zh'
    const rows = async () => (await app.run('subtitle', "return document.querySelectorAll('.subtitle-row').length")).value
    const already = await rows()
    for (let i = 1; i <= EARLIER_LINES; i++) {
      socket.emit('stt', { id: randomUUID(), text: `system utterance ${100 + i}, 5.7 s`, source: spoken,
        translations: { [target]: `system 第 ${100 + i} 句，5.7 秒` }, createdAt: Date.now(), reason: 'recognized' })
    }
    await waitFor(async () => (await rows()) >= already + EARLIER_LINES, { timeout: 30000, what: 'the earlier lines in the subtitle window' })
    const overflows = (await app.run('subtitle', "const l = document.querySelector('.subtitle-list'); return l.scrollHeight > l.clientHeight + 50")).value
    if (!overflows) throw new Error('the subtitle list does not overflow its window')
    await sleep(2000)
    result.overflowing = await counter.carried('program', () => measure(pids, play))
    return result
  } finally {
    await stop()
  }
}

// The floor and the two capture readers, over a daemon, stand-in and pointer set up as for the program.
async function floorRound(audio) {
  const counter = chunkCounter()
  const pulse = await startPulse({ sinks: SINKS, defaultSink: 'speakers', defaultSource: 'microphone.monitor' })
  const service = createService({ log: () => {} })
  await service.listen()
  service.io.of('/api/v1/translate').on('connection', counter.onConnection)
  const children = []
  const spawnChild = (argv, env) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'ignore'] })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    children.push(child)
    return { child, output: () => out }
  }
  try {
    const floor = spawnChild([FLOOR, SOCKET_IO, `http://${HOST}:${DEFAULT_PORT}`, issueToken(DEMO_ACCOUNT)], process.env)
    // What the program asks: the microphone (the default source) as it is, 48 kHz s16; the system
    // channel's monitor as 16 kHz mono float; 30 ms fragments both.
    const readers = [
      ['parec', '--device=microphone.monitor', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=30', '--raw'],
      ['parec', '--device=speakers.monitor', '--format=float32le', '--rate=16000', '--channels=1', '--latency-msec=30', '--raw'],
    ].map((argv) => spawnChild(argv, pulse.env))
    await waitFor(() => floor.output().includes('ready'), { timeout: 30000, what: 'the floor to connect' })
    await waitFor(() => readers.every((r) => r.output().length > 0), { timeout: 10000, what: 'parec to capture' })
    await pointerToCorner()
    await sleep(2000)
    const pids = () => [...processTree(floor.child.pid), ...readers.map((r) => ({ pid: r.child.pid, name: 'parec' }))]
    const play = playBoth(pulse, audio)
    const result = {}
    result.first = await counter.carried('floor', () => measure(pids, play))
    floor.child.kill('SIGUSR1')
    await waitFor(() => floor.output().includes('filled'), { timeout: 10000, what: 'the floor to fill its list' })
    await sleep(2000)
    result.overflowing = await counter.carried('floor', () => measure(pids, play))
    return result
  } finally {
    for (const c of children) c.kill('SIGTERM')
    await Promise.all(children.map((c) => Promise.race([new Promise((r) => (c.exitCode !== null ? r() : c.on('exit', r))), sleep(5000)])))
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL')
    await service.close()
    await pulse.stop()
  }
}

const fmt = (v) => (v ?? 0).toFixed(1).padStart(7)
const spread = (values) => {
  const s = [...values].sort((a, b) => a - b)
  const n = s.length
  return { min: s[0], median: n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2, max: s[n - 1] }
}

function summary(rounds, phase) {
  console.log(`\n${PHASE_NAMES[phase]}: ms of CPU per second of audio over ${rounds.length} rounds (min / median / max)`)
  const rows = [
    ['program UI', (r) => r.program[phase].UI], ['program web', (r) => r.program[phase].web],
    ['program network', (r) => r.program[phase].network],
    // The system channel runs in the program unless it fell back to the helper program.
    ...(rounds.some((r) => r.program[phase].helper !== undefined) ? [['program capture helper', (r) => r.program[phase].helper ?? 0]] : []),
    ['program total', (r) => r.program[phase].total],
    ['floor UI', (r) => r.floor[phase].UI], ['floor web', (r) => r.floor[phase].web],
    ['floor network', (r) => r.floor[phase].network], ['capture (two parec)', (r) => r.floor[phase].parec],
    ['floor + capture', (r) => r.floor[phase].total],
  ]
  for (const [name, get] of rows) {
    const s = spread(rounds.map(get))
    console.log(`  ${name.padEnd(28)} ${fmt(s.min)} ${fmt(s.median)} ${fmt(s.max)}`)
  }
  const ratios = rounds.map((r) => r.program[phase].total / r.floor[phase].total)
  const s = spread(ratios)
  console.log(`  ${'program ÷ (floor + capture)'.padEnd(28)} ${s.min.toFixed(2).padStart(7)} ${s.median.toFixed(2).padStart(7)} ${s.max.toFixed(2).padStart(7)}` +
    `   per round: ${ratios.map((v) => v.toFixed(2)).join(' ')}   (aim: median ≤ ${AIMS[phase]})`)
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quorix-bench-cpu-'))
  try {
    const audio = { sweep: join(dir, 'sweep.wav'), tone: join(dir, 'tone.wav') }
    await run('sox', ['-n', '-r', String(PLAY_RATE), '-c', '1', '-b', '16', audio.sweep, 'synth', String(SECONDS), 'sine', '200-3000', 'vol', '0.5'])
    await run('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', audio.tone, 'synth', String(SECONDS), 'sine', '300-900', 'vol', '0.5'])
    console.log(`CPU per second of audio while translating, ${SECONDS} s a phase, ${ROUNDS} rounds, program and floor alternately`)
    const rounds = []
    for (let i = 1; i <= ROUNDS; i++) {
      const program = await programRound(audio)
      const floor = await floorRound(audio)
      rounds.push({ program, floor })
      for (const phase of PHASES) {
        const p = program[phase]
        const f = floor[phase]
        console.log(`round ${i} ${phase.padEnd(11)} program UI ${fmt(p.UI)} web ${fmt(p.web)} network ${fmt(p.network)}${p.helper === undefined ? '' : ` helper ${fmt(p.helper)}`} = ${fmt(p.total)}` +
          ` | floor UI ${fmt(f.UI)} web ${fmt(f.web)} network ${fmt(f.network)} + parec ${fmt(f.parec)} = ${fmt(f.total)}` +
          ` | ratio ${(p.total / f.total).toFixed(2)}`)
      }
    }
    console.log(`processes: program ${rounds[0].program.first.processes}; floor ${rounds[0].floor.first.processes}`)
    for (const phase of PHASES) summary(rounds, phase)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error)
  process.exit(1)
})
