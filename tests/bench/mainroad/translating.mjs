// The real program translating against an in-process stand-in, over a private PulseAudio daemon whose
// default sink is "speakers" (the system channel) and whose default source is the monitor of
// "microphone" (the mic channel); signed in and started through the main page's own document.
import { execFile } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'
import { promisify } from 'node:util'
import { startApp, newProfile, waitFor, privateSessionBus } from '../../e2e/harness.mjs'
import { startPulse } from '../../e2e/pulse.mjs'
import { createService } from '../../../localservice/src/service.js'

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

// The subtitle window opens centred, under the display's starting pointer, which would hold its header
// (and the header's animation) open; a user's pointer rests elsewhere while reading.
export async function pointerToCorner() {
  await promisify(execFile)('python3', ['-c', POINTER_TO_CORNER])
}

export const PLAY_RATE = 48000
export const SINKS = [
  { name: 'speakers', description: 'Speakers', rate: PLAY_RATE, channels: 1, format: 's16le' },
  { name: 'microphone', description: 'Microphone', rate: 48000, channels: 1, format: 's16le' },
]

// onConnection(socket) sees each translation connection before the service's own handlers run.
export async function startTranslating({ onConnection = () => {} } = {}) {
  const pulse = await startPulse({
    sinks: SINKS,
    defaultSink: 'speakers',
    defaultSource: 'microphone.monitor',
  })
  const service = createService({ log: () => {} })
  await service.listen()
  service.io.of('/api/v1/translate').on('connection', onConnection)
  const bus = await privateSessionBus()
  const profile = newProfile()
  const app = await startApp(profile, { PULSE_SERVER: pulse.server, DBUS_SESSION_BUS_ADDRESS: bus.address })
  const stop = async () => {
    await app.stop()
    await bus.stop()
    await service.close()
    await pulse.stop()
  }
  try {
    const shown = async (css) => (await app.run('main', 'const el = document.querySelector(args); return !!el && el.offsetParent !== null', css)).value
    const click = async (css) => {
      await waitFor(() => shown(css), { what: css, timeout: 20000 })
      await app.run('main', 'document.querySelector(args).click()', css)
    }
    const type = (css, value) => app.run('main', `const el = document.querySelector(args[0]); el.value = args[1]
      el.dispatchEvent(new Event('input', { bubbles: true }))`, [css, value])
    await click('#app .start')
    await waitFor(() => shown('#login-username'), { what: 'the sign-in form' })
    await type('#login-username', '13800138000')
    await type('#login-password', 'quorix123')
    await click('.login-mask .login-submit')
    await waitFor(async () => !(await shown('.login-mask')), { what: 'the sign-in' })
    await click('#app .start')
    await waitFor(() => shown('.start.running'), { what: 'translation to run', timeout: 20000 })
    await waitFor(() => {
      const open = service.translate.snapshot()
      return open.system.open === 1 && open.mic.open === 1
    }, { what: 'both connections' })
  } catch (error) {
    await stop()
    throw error
  }
  return { app, pulse, service, profile, stop }
}

// The process and every process below it (by parent), with their names.
export function processTree(pid) {
  const parents = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const close = stat.lastIndexOf(')')
      const name = stat.slice(stat.indexOf('(') + 1, close)
      const ppid = Number(stat.slice(close + 2).split(' ')[1])
      parents.set(Number(entry), { ppid, name })
    } catch { /* ended meanwhile */ }
  }
  const tree = []
  const visit = (p) => {
    const info = parents.get(p)
    if (!info) return
    tree.push({ pid: p, name: info.name })
    for (const [child, c] of parents) if (c.ppid === p) visit(child)
  }
  visit(pid)
  return tree
}

// User + system CPU of a process in seconds, its ended threads included; of its thread `tid` alone when
// one is named (the main thread's id is the process's).
export function cpuSeconds(pid, tid) {
  try {
    const stat = readFileSync(tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`, 'utf8')
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    return (Number(fields[11]) + Number(fields[12])) / 100
  } catch {
    return 0
  }
}

// Proportional set size in KiB, 0 for a process that is gone.
export function pssKiB(pid) {
  return rollupKiB(pid).pss
}

// PSS and its anonymous part in KiB: the anonymous part is the process's own, whatever other programs
// share its libraries meanwhile.
export function rollupKiB(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0)
    return { pss: field('Pss'), anon: field('Pss_Anon') }
  } catch {
    return { pss: 0, anon: 0 }
  }
}
