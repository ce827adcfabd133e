// CPU of every process of the program per second of audio while both channels capture and the main page
// forwards every chunk to the stand-in: a sweep played into the default sink and a tone into the sink
// whose monitor is the default source, side by side. Prints each process and the total.
//   node tests/bench/mainroad/cpu.mjs [seconds, default 30]   (needs a display: tools/bench-cpu)
import { execFile } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { sleep } from '../../e2e/harness.mjs'
import { startTranslating, processTree, cpuSeconds, PLAY_RATE } from './translating.mjs'

const run = promisify(execFile)
const SECONDS = Math.max(5, Number(process.argv[2]) || 30)
const GOAL_MS = 40

async function main() {
  const chunks = { system: 0, mic: 0 }
  const { app, pulse, profile, stop } = await startTranslating({
    onConnection(socket) {
      const channel = socket.data.channel
      socket.prependAny((event) => {
        if (event === 'stt' && channel in chunks) chunks[channel]++
      })
    },
  })
  try {
    const sweep = join(pulse.dir, 'sweep.wav')
    await run('sox', ['-n', '-r', String(PLAY_RATE), '-c', '1', '-b', '16', sweep, 'synth', String(SECONDS), 'sine', '200-3000', 'vol', '0.5'])
    const tone = join(pulse.dir, 'tone.wav')
    await run('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', tone, 'synth', String(SECONDS), 'sine', '300-900', 'vol', '0.5'])
    await sleep(2000)
    const uiPid = Number(readFileSync(profile.pidFile, 'utf8').trim())
    const before = new Map(processTree(uiPid).map((p) => [p.pid, { ...p, cpu: cpuSeconds(p.pid) }]))
    const counted = { ...chunks }
    const begin = performance.now()
    await Promise.all([pulse.play(sweep, 'speakers'), pulse.play(tone, 'microphone')])
    const wall = (performance.now() - begin) / 1000
    const after = processTree(uiPid).map((p) => ({ ...p, cpu: cpuSeconds(p.pid) }))
    // Check the road really carried both channels: the chunks the stand-in received meanwhile.
    const forwarded = { system: chunks.system - counted.system, mic: chunks.mic - counted.mic }
    if (forwarded.system === 0 || forwarded.mic === 0) {
      throw new Error(`the stand-in received ${forwarded.system} system and ${forwarded.mic} mic chunks`)
    }
    console.log(`CPU per second of audio, both channels capturing, ${wall.toFixed(1)} s of audio ` +
      `(${forwarded.system} system and ${forwarded.mic} mic chunks at the stand-in; aim: total ≤ ${GOAL_MS} ms/s)`)
    let total = 0
    for (const p of after) {
      const start = before.get(p.pid)?.cpu ?? 0
      const perSecond = ((p.cpu - start) * 1000) / wall
      total += perSecond
      console.log(`  ${`${p.name} (${p.pid})`.padEnd(36)} ${perSecond.toFixed(1).padStart(7)} ms/s`)
    }
    console.log(`  ${'all the program\'s processes'.padEnd(36)} ${total.toFixed(1).padStart(7)} ms/s`)
  } finally {
    await stop()
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error)
  process.exit(1)
})
