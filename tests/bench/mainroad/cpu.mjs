// CPU per second of audio while translating, the program against a reference floor measured in the same
// run. Each round runs the program (both channels translating a sweep and a tone, pointer off the
// windows) and the floor (tests/bench/floor: its two parec readers capture what the program captures,
// the stand-in answers both with lines, which reach its subtitle window as the program's do), program
// first in odd rounds and floor first in even ones. Two phases each: the first seconds after the start,
// then with 24 earlier lines overflowing the subtitle window. Prints every process of each round, the
// chunks and lines each channel carried a second, min/median/max and the ratio program ÷ (floor +
// capture) per round.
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

// What each channel's connection carries: the "stt" chunks sent to the stand-in and the lines it answers
// with; and each channel's connection with its "start" payload.
function traffic() {
  const chunks = { system: 0, mic: 0 }
  const lines = { system: 0, mic: 0 }
  const sockets = {}
  return {
    sockets,
    onConnection(socket) {
      const channel = socket.data.channel
      socket.prependAny((event, payload) => {
        if (event === 'stt' && channel in chunks) chunks[channel]++
        if (event === 'start') sockets[channel] = { socket, payload }
      })
      socket.onAnyOutgoing((event) => {
        if (event === 'stt' && channel in lines) lines[channel]++
      })
    },
    // Chunks and lines per second of each channel while `fn` runs; both channels must carry both.
    async rates(what, fn) {
      const before = { chunks: { ...chunks }, lines: { ...lines } }
      const begin = performance.now()
      const result = await fn()
      const wall = (performance.now() - begin) / 1000
      const per = (now, then) => ({ mic: (now.mic - then.mic) / wall, system: (now.system - then.system) / wall })
      result.chunks = per(chunks, before.chunks)
      result.lines = per(lines, before.lines)
      for (const channel of ['mic', 'system']) {
        if (!result.chunks[channel] || !result.lines[channel]) {
          throw new Error(`${what}: the ${channel} connection carried ${result.chunks[channel].toFixed(1)} chunks and ` +
            `${result.lines[channel].toFixed(1)} lines a second`)
        }
      }
      return result
    },
  }
}

function playBoth(pulse, audio) {
  return () => Promise.all([pulse.play(audio.sweep, 'speakers'), pulse.play(audio.tone, 'microphone')])
}

// The program translating; rows and overflow as its subtitle window shows them.
async function startProgram(onConnection) {
  const { app, pulse, profile, stop } = await startTranslating({ onConnection })
  const uiPid = pidOf(profile)
  const rows = async () => (await app.run('subtitle', `const l = document.querySelector('.subtitle-list')
    return { count: document.querySelectorAll('.subtitle-row').length, overflows: l.scrollHeight > l.clientHeight + 50 }`)).value
  return { pulse, pids: () => processTree(uiPid), rows, stop }
}

// The floor with its two capture readers, over a daemon and stand-in set up as for the program.
async function startFloor(onConnection) {
  const pulse = await startPulse({ sinks: SINKS, defaultSink: 'speakers', defaultSource: 'microphone.monitor' })
  const service = createService({ log: () => {} })
  await service.listen()
  service.io.of('/api/v1/translate').on('connection', onConnection)
  const floor = spawn(FLOOR, [SOCKET_IO, `http://${HOST}:${DEFAULT_PORT}`, issueToken(DEMO_ACCOUNT),
    'microphone.monitor', 'speakers.monitor'], { env: pulse.env, stdio: ['ignore', 'pipe', 'inherit'] })
  let out = ''
  floor.stdout.setEncoding('utf8').on('data', (d) => (out += d))
  const exited = new Promise((resolve) => floor.on('exit', resolve))
  const stop = async () => {
    floor.kill('SIGTERM')
    if (!(await Promise.race([exited.then(() => true), sleep(5000)]))) floor.kill('SIGKILL')
    await service.close()
    await pulse.stop()
  }
  // SIGUSR1 asks the floor for its subtitle rows; it answers with one "rows N overflows 0|1" line.
  const rows = async () => {
    const asked = out.split('\n').filter((l) => l.startsWith('rows ')).length
    floor.kill('SIGUSR1')
    const answer = await waitFor(() => out.split('\n').filter((l) => /^rows \d+ overflows [01]$/.test(l))[asked],
      { timeout: 10000, what: `the floor to count its rows (its output so far: ${JSON.stringify(out.slice(-200))}, exit ${floor.exitCode ?? floor.signalCode})` })
    const [, count, overflows] = /^rows (\d+) overflows ([01])$/.exec(answer)
    return { count: Number(count), overflows: overflows === '1' }
  }
  try {
    await waitFor(() => out.includes('ready\n'), { timeout: 30000, what: 'the floor to connect' })
  } catch (error) {
    await stop()
    throw error
  }
  return { pulse, pids: () => processTree(floor.pid), rows, stop }
}

// Both phases of one subject: the first seconds after the start, then with earlier lines, sent by the
// service as final lines on the system connection, overflowing the subtitle window.
async function round(what, start, audio) {
  const t = traffic()
  const subject = await start(t.onConnection)
  try {
    await pointerToCorner()
    await sleep(2000)
    const play = playBoth(subject.pulse, audio)
    const result = {}
    result.first = await t.rates(what, () => measure(subject.pids, play))
    const { socket, payload } = t.sockets.system
    const spoken = payload?.languages?.[0] ?? 'en'
    const target = payload?.targetLangs?.[0] ?? 'zh'
    const already = (await subject.rows()).count
    for (let i = 1; i <= EARLIER_LINES; i++) {
      socket.emit('stt', { id: randomUUID(), text: `system utterance ${100 + i}, 5.7 s`, source: spoken,
        translations: { [target]: `system 第 ${100 + i} 句，5.7 秒` }, createdAt: Date.now(), reason: 'recognized' })
    }
    await waitFor(async () => (await subject.rows()).count >= already + EARLIER_LINES,
      { timeout: 30000, what: `the earlier lines in the ${what}'s subtitle window` })
    if (!(await subject.rows()).overflows) throw new Error(`the ${what}'s subtitle list does not overflow its window`)
    await sleep(2000)
    result.overflowing = await t.rates(what, () => measure(subject.pids, play))
    return result
  } finally {
    await subject.stop()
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
    console.log(`CPU per second of audio while translating, ${SECONDS} s a phase, ${ROUNDS} rounds, program and floor alternately` +
      ' (program first in odd rounds)')
    const rounds = []
    for (let i = 1; i <= ROUNDS; i++) {
      // Program first in odd rounds, floor first in even ones: neither always gets the fresher machine.
      const order = i % 2 ? ['program', 'floor'] : ['floor', 'program']
      const r = {}
      for (const what of order) r[what] = await round(what, what === 'program' ? startProgram : startFloor, audio)
      const { program, floor } = r
      rounds.push({ program, floor })
      for (const phase of PHASES) {
        const p = program[phase]
        const f = floor[phase]
        console.log(`round ${i} ${phase.padEnd(11)} program UI ${fmt(p.UI)} web ${fmt(p.web)} network ${fmt(p.network)}${p.helper === undefined ? '' : ` helper ${fmt(p.helper)}`} = ${fmt(p.total)}` +
          ` | floor UI ${fmt(f.UI)} web ${fmt(f.web)} network ${fmt(f.network)} + parec ${fmt(f.parec)} = ${fmt(f.total)}` +
          ` | ratio ${(p.total / f.total).toFixed(2)}`)
        const rate = (x) => `mic ${x.mic.toFixed(1)} system ${x.system.toFixed(1)}`
        console.log(`        ${' '.repeat(11)} a second: chunks program ${rate(p.chunks)}, floor ${rate(f.chunks)};` +
          ` lines program ${rate(p.lines)}, floor ${rate(f.lines)}`)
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
