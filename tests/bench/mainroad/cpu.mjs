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
// Warps the X pointer to the screen's bottom-right corner through libX11, which every GTK desktop has.
const POINTER_TO_CORNER = `
import ctypes
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d: raise SystemExit('no X display')
x.XWarpPointer(d, 0, x.XDefaultRootWindow(d), 0, 0, 0, 0, x.XDisplayWidth(d, 0) - 2, x.XDisplayHeight(d, 0) - 2)
x.XFlush(d)
x.XCloseDisplay(d)
`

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
    // The subtitle window opens centred, under the display's starting pointer, which would hold its header
    // (and the header's animation) open the whole run; a user's pointer rests elsewhere while reading.
    await run('python3', ['-c', POINTER_TO_CORNER])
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
    console.log(`CPU per second of audio, both channels capturing, pointer off the windows, ${wall.toFixed(1)} s of audio ` +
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
