// A D-Bus session bus of a suite's own. The program is single-instance on its session bus, so
// suites that run in parallel each give their program a bus of its own.
import { spawn } from 'node:child_process'

export async function startSessionBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] })
  const address = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error('the session bus did not start')), 5000)
    daemon.stdout.on('data', (d) => {
      out += d
      if (out.includes('\n')) {
        clearTimeout(timer)
        resolve(out.split('\n')[0].trim())
      }
    })
    daemon.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)))
  })
  const exited = new Promise((r) => daemon.on('exit', r))
  return {
    address,
    async stop() {
      if (daemon.exitCode !== null || daemon.signalCode !== null) return
      daemon.kill('SIGTERM')
      await Promise.race([exited, new Promise((r) => setTimeout(r, 2000))])
    },
  }
}
