// Runs the stand-in service for end-to-end suites on the port the front end is built against.
import { spawn } from 'node:child_process'
import { join } from 'node:path'
import { root, waitFor } from './harness.mjs'

export const SERVICE_PORT = 18680
export const SERVICE_URL = `http://127.0.0.1:${SERVICE_PORT}`

export async function startService() {
  const child = spawn(process.execPath, [join(root, 'localservice/server.js'), '--port', String(SERVICE_PORT)],
    { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  let exitCode = null
  child.stdout.on('data', (d) => (out += d))
  child.stderr.on('data', (d) => (err += d))
  child.on('exit', (code) => (exitCode = code))
  await waitFor(() => out.startsWith(`listening on ${SERVICE_URL}`) || exitCode !== null,
    { timeout: 10000, what: 'the stand-in service to listen' })
  if (exitCode !== null) {
    const reason = exitCode === 1
      ? `port ${SERVICE_PORT} on 127.0.0.1 is busy; the front end is built against it, so stop whatever holds it`
      : `it exited with ${exitCode}`
    throw new Error(`cannot start the stand-in service: ${reason}\n${err.trim()}`)
  }
  return new Service(child)
}

class Service {
  constructor(child) {
    this.child = child
  }

  async control(method, path, body) {
    const res = await fetch(`${SERVICE_URL}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const envelope = await res.json()
    if (envelope.code !== 200) throw new Error(`${method} ${path}: ${JSON.stringify(envelope)}`)
    return envelope.data
  }

  // fault: "401" | "403" | "2008" | "slow" | "hang" | null; path limits it, e.g. "/auth/me".
  fault(fault, path) {
    return this.control('POST', '/__control/fault', path === undefined ? { fault } : { fault, path })
  }

  reset() {
    return this.control('POST', '/__control/reset')
  }

  requests() {
    return this.control('GET', '/__control/requests')
  }

  async stop() {
    if (this.child.exitCode !== null) return
    const gone = new Promise((r) => this.child.once('exit', r))
    this.child.kill('SIGTERM')
    await gone
  }
}
