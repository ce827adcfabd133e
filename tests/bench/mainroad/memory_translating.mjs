// Memory while translating: the proportional set size of every process of the program, once a minute,
// while both channels translate speech-like audio (4 s of sound, 1 s of pause, so lines keep being
// finished and the subtitle list grows as in a session). Prints each minute and the growth from the
// first minute to the last.
//   node tests/bench/mainroad/memory_translating.mjs [minutes, default 10]   (tools/bench-memory-translating)
import { execFile } from 'node:child_process'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { sleep, pidOf } from '../../e2e/harness.mjs'
import { startTranslating, processTree, rollupKiB, pointerToCorner, PLAY_RATE } from './translating.mjs'

const run = promisify(execFile)
const MINUTES = Math.max(2, Number(process.argv[2]) || 10)
const GOAL_MIB = 50

async function main() {
  let playing = true
  const { app, pulse, profile, stop } = await startTranslating()
  try {
    const speech = join(pulse.dir, 'speech.wav')
    const voice = join(pulse.dir, 'voice.wav')
    await run('sox', ['-n', '-r', String(PLAY_RATE), '-c', '1', '-b', '16', speech, 'synth', '4', 'sine', '200-3000', 'vol', '0.5', 'pad', '0', '1', 'repeat', '11'])
    await run('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', voice, 'synth', '4', 'sine', '300-900', 'vol', '0.5', 'pad', '0', '1', 'repeat', '11'])
    await pointerToCorner()
    // The last play ends with the daemon at the stop: only a failure while playing counts.
    const loop = async (file, device) => {
      while (playing) await pulse.play(file, device).catch((error) => { if (playing) throw error })
    }
    void Promise.all([loop(speech, 'speakers'), loop(voice, 'microphone')]).catch((error) => {
      console.error(error)
      process.exit(1)
    })
    const uiPid = pidOf(profile)
    const begin = performance.now()
    console.log(`PSS of every process while both channels translate, once a minute for ${MINUTES} minutes ` +
      `(aim: the last minute within ${GOAL_MIB} MiB of the first)`)
    const totals = []
    for (let minute = 1; minute <= MINUTES; minute++) {
      await sleep(Math.max(0, begin + minute * 60000 - performance.now()))
      const tree = processTree(uiPid).map((p) => {
        const { pss, anon } = rollupKiB(p.pid)
        return { ...p, pss: pss / 1024, anon: anon / 1024 }
      })
      const total = { pss: 0, anon: 0 }
      for (const p of tree) {
        total.pss += p.pss
        total.anon += p.anon
      }
      totals.push(total)
      const rows = (await app.run('subtitle', "return document.querySelectorAll('.subtitle-row').length")).value
      console.log(`  minute ${String(minute).padStart(2)}: PSS ${total.pss.toFixed(1).padStart(7)} MiB (anonymous ${total.anon.toFixed(1)})   ` +
        tree.map((p) => `${p.name} ${p.pss.toFixed(1)}`).join(', ') + `   (${rows} subtitle rows drawn)`)
    }
    const first = totals[0]
    const last = totals[totals.length - 1]
    console.log(`growth from minute 1 to minute ${MINUTES}: PSS ${(last.pss - first.pss).toFixed(1)} MiB (aim ≤ ${GOAL_MIB}), ` +
      `anonymous ${(last.anon - first.anon).toFixed(1)} MiB`)
  } finally {
    playing = false
    await stop()
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error)
  process.exit(1)
})
