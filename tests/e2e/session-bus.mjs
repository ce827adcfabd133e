// A D-Bus session bus of a suite's own. The program is single-instance on its session bus, so
// suites that run in parallel each give their program a bus of its own. The bus activates no
// services: portals and the accessibility bus keep sockets and mounts at fixed paths, which a
// second set of them would take from the suites on the shared bus.
import { spawn } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export async function startSessionBus() {
  const dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-bus-'))
  const config = join(dir, 'session.conf')
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${join(dir, 'bus')}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`)
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] })
  const exited = new Promise((r) => daemon.on('exit', r))
  const stop = async () => {
    if (daemon.exitCode === null && daemon.signalCode === null) {
      daemon.kill('SIGTERM')
      await Promise.race([exited, new Promise((r) => setTimeout(r, 2000))])
    }
    rmSync(dir, { recursive: true, force: true })
  }
  try {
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
    return { address, stop }
  } catch (e) {
    await stop()
    throw e
  }
}
