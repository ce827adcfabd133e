// D-Bus buses of a suite's own. The program is single-instance on its session bus, so suites that run
// in parallel each give their program a bus of its own; the Bluetooth suites put a mocked BlueZ on a
// system bus of their own. The buses activate no services: portals and the accessibility bus keep
// sockets and mounts at fixed paths, which a second set of them would take from the suites on the
// shared bus.
import { spawn } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

// type: 'session' or 'system'. Resolves to { address, dir, stop }.
export async function startBus(type = 'session') {
  const dir = mkdtempSync(join(tmpdir(), `quorix-e2e-${type}-bus-`))
  const config = join(dir, 'bus.conf')
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>${type}</type>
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
      // A loaded machine may take a while to start the daemon.
      const timer = setTimeout(() => reject(new Error(`the ${type} bus did not start`)), 20000)
      daemon.stdout.on('data', (d) => {
        out += d
        if (out.includes('\n')) {
          clearTimeout(timer)
          resolve(out.split('\n')[0].trim())
        }
      })
      daemon.on('exit', (code) => {
        clearTimeout(timer)
        reject(new Error(`dbus-daemon exited with ${code}`))
      })
    })
    return { address, dir, stop }
  } catch (e) {
    await stop()
    throw e
  }
}

export const startSessionBus = () => startBus('session')
