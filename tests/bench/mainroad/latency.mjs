// End-to-end latency of both channels: clicks played into a private PulseAudio daemon while the program
// translates, first into the default sink (the "system" channel), then into the sink whose monitor is the
// default source (the "mic" channel); the stand-in (in this process) notes when the chunk holding each
// click's onset arrives. The main page notes when it receives that chunk from the program, which splits
// the time into capture + conversion + bridge, and the socket. When a click is played is taken from a
// reference recorder on the sink's monitor with 5 ms fragments, not from the writes to the player, whose
// buffer grows with every underrun of a loaded machine.
//   node tests/bench/mainroad/latency.mjs [clicks per channel, default 60]   (needs a display: tools/bench-latency)
import { spawn } from 'node:child_process'
import { waitFor, sleep } from '../../e2e/harness.mjs'
import { startTranslating, PLAY_RATE } from './translating.mjs'
import { quantile } from '../quantile.mjs'

const CLICKS = Math.max(50, Number(process.argv[2]) || 60)
const BLOCK_MS = 5
const BLOCK_SAMPLES = (PLAY_RATE * BLOCK_MS) / 1000
const CLICK_MS = 10
const ONSET = 4000
// Quiet this long (16 kHz samples) re-arms the detector for the next click.
const REARM_SAMPLES = 1600
const now = () => performance.timeOrigin + performance.now()

// Finds click onsets in 16 kHz s16 PCM, across chunks. For each: the sample's index within its chunk.
function onsetDetector() {
  let quiet = REARM_SAMPLES
  return (base64) => {
    const bytes = Buffer.from(base64, 'base64')
    const found = []
    for (let i = 0; i + 1 < bytes.length; i += 2) {
      if (Math.abs(bytes.readInt16LE(i)) > ONSET) {
        if (quiet >= REARM_SAMPLES) found.push({ index: i / 2, samples: bytes.length >> 1 })
        quiet = 0
      } else quiet++
    }
    return found
  }
}

// In the main page: the same detector over the PCM events of each channel, with the page clock.
const PAGE_PROBE = `
  const ONSET = ${ONSET}, REARM = ${REARM_SAMPLES}
  const quiet = { system: REARM, mic: REARM }
  window.__onsets = { system: [], mic: [] }
  window.__QUORIX_IPC__.subscribe((name, p) => {
    if (name !== 'audio_pcm_base64' || !p || !(p.channel in quiet)) return
    const at = performance.timeOrigin + performance.now()
    const s = atob(p.data)
    for (let i = 0; i + 1 < s.length; i += 2) {
      let v = s.charCodeAt(i) | (s.charCodeAt(i + 1) << 8)
      if (v >= 32768) v -= 65536
      if (Math.abs(v) > ONSET) {
        if (quiet[p.channel] >= REARM) window.__onsets[p.channel].push(at)
        quiet[p.channel] = 0
      } else quiet[p.channel]++
    }
  })`

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b)
  return { median: quantile(sorted, 0.5), p99: quantile(sorted, 0.99), min: sorted[0], max: sorted.at(-1) }
}
const ms = (v) => `${v.toFixed(1)} ms`

// The sink each channel hears: the default sink for "system", the one whose monitor is the default source
// for "mic".
const CHANNELS = [
  { channel: 'system', sink: 'speakers' },
  { channel: 'mic', sink: 'microphone' },
]

const line = (name, values) => {
  const s = stats(values)
  console.log(`  ${name.padEnd(44)} median ${ms(s.median).padStart(9)}   p99 ${ms(s.p99).padStart(9)}   min ${ms(s.min).padStart(9)}   max ${ms(s.max).padStart(9)}`)
}

// Plays the clicks into one sink and prints that channel's figures.
async function measure(app, pulse, arrivals, { channel, sink }) {
  const reference = spawn('parec', ['--raw', '--rate=16000', '--channels=1', '--format=s16le', '--latency-msec=5',
    `--device=${sink}.monitor`], { env: pulse.env, stdio: ['ignore', 'pipe', 'inherit'] })
  const played = []
  const referenceDetect = onsetDetector()
  let carry = Buffer.alloc(0)
  reference.stdout.on('data', (data) => {
    const at = now()
    const bytes = Buffer.concat([carry, data])
    const even = bytes.length & ~1
    carry = bytes.subarray(even)
    for (const o of referenceDetect(bytes.subarray(0, even).toString('base64'))) {
      // The onset was heard this long before its fragment arrived.
      played.push(at - ((o.samples - o.index) * 1000) / 16000)
    }
  })
  const player = spawn('pacat', ['--playback', '--raw', `--rate=${PLAY_RATE}`, '--channels=1', '--format=s16le',
    '--latency-msec=10', `--device=${sink}`], { env: pulse.env, stdio: ['pipe', 'ignore', 'inherit'] })
  try {
    await sleep(1000)
    // Real-time playback in 5 ms blocks; a click (a 2 kHz burst) every 300 to 400 ms, at a block's start.
    const silence = Buffer.alloc(BLOCK_SAMPLES * 2)
    const burst = Buffer.alloc(BLOCK_SAMPLES * 2 * (CLICK_MS / BLOCK_MS))
    for (let i = 0; i < burst.length / 2; i++) burst.writeInt16LE(Math.round(20000 * Math.sin((2 * Math.PI * 2000 * i) / PLAY_RATE)), 2 * i)
    player.stdin.on('error', () => undefined)
    const start = now()
    let written = 0
    let clicks = 0
    let nextClick = start + 500
    while (clicks < CLICKS) {
      const due = start + written * BLOCK_MS
      const wait = due - now()
      if (wait > 1) await sleep(wait - 1)
      if (now() >= nextClick) {
        clicks++
        player.stdin.write(burst)
        written += CLICK_MS / BLOCK_MS
        nextClick = now() + 300 + Math.random() * 100
      } else {
        player.stdin.write(silence)
        written += 1
      }
    }
    for (let i = 0; i < 200; i++) player.stdin.write(silence)
    const arrived = arrivals[channel]
    await waitFor(() => played.length >= CLICKS && arrived.length >= CLICKS, { timeout: 15000, what: 'every click at the stand-in' })
      .catch(() => undefined)
    await sleep(500)
    const page = (await app.run('main', 'return window.__onsets[args]', channel)).value ?? []

    const n = Math.min(played.length, arrived.length, page.length)
    if (n < 50 || arrived.length !== played.length || page.length !== played.length) {
      throw new Error(`${channel} clicks: written ${clicks}, heard ${played.length}, in the page ${page.length}, at the stand-in ${arrived.length}`)
    }
    const total = arrived.map((a, i) => a.at - played[i])
    const toPage = page.map((t, i) => t - played[i])
    const socketPart = arrived.map((a, i) => a.at - page[i])
    const waiting = arrived.map((a) => ((a.samples - a.index) * 1000) / 16000)
    const chunkMs = arrived.map((a) => (a.samples * 1000) / 16000)
    console.log(`End-to-end latency of the "${channel}" channel (clicks into ${sink}), ${n} clicks (aim: median ≤ 25 ms, p99 ≤ 50 ms)`)
    line('played -> chunk at the stand-in (total)', total)
    line('played -> PCM event in the page', toPage)
    line('  of which the onset waits for its chunk', waiting)
    line('page -> stand-in (socket)', socketPart)
    console.log(`  capture chunk: ${ms(stats(chunkMs).median)} of audio; "played" is the reference recorder's onset (5 ms fragments)`)
  } finally {
    player.stdin.end()
    player.kill()
    reference.kill()
  }
}

async function main() {
  const arrivals = { system: [], mic: [] }
  const { app, pulse, stop } = await startTranslating({
    onConnection(socket) {
      const arrived = arrivals[socket.data.channel]
      if (!arrived) return
      const detect = onsetDetector()
      // Ahead of the service's own handlers: the moment of arrival, not of processing.
      socket.prependAny((event, payload) => {
        if (event !== 'stt' || typeof payload?.audioData !== 'string') return
        const at = now()
        for (const o of detect(payload.audioData)) arrived.push({ at, ...o })
      })
    },
  })
  try {
    await app.run('main', PAGE_PROBE)
    for (const c of CHANNELS) await measure(app, pulse, arrivals, c)
  } finally {
    await stop()
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error)
  process.exit(1)
})
