// Runs the stand-in service (localservice/server.js) on a free loopback port for the socket tests and the
// benchmark, and signs in one of its demo accounts.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { resolve } from 'node:path'

// Tests and the benchmark run from the front end's folder.
const SERVER = resolve(process.cwd(), '../localservice/server.js')
const NPM_PACKAGES = resolve(process.cwd(), '../tools/npm-packages')

// The stand-in runs on packages of its own: install them when they are missing or older than its lock
// file (a no-op otherwise), so that a fresh checkout does not fail with a bare exit status.
function ensurePackages(): void {
  try {
    execFileSync(NPM_PACKAGES, ['localservice'], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 600000 })
  } catch (error) {
    const stderr = (error as { stderr?: Buffer }).stderr?.toString().trim()
    throw new Error(`the stand-in service's packages are not installed and could not be: run \`npm ci\` in localservice/ ` +
      `(${stderr || (error as Error).message})`)
  }
}

export interface StandIn {
  base: string
  socketUrl: string
  token: string
  control(method: string, path: string, body?: unknown): Promise<any>
  audio(channel: 'mic' | 'system', scope?: 'last' | 'all'): Promise<Buffer>
  stop(): Promise<void>
}

export async function startStandIn(args: string[] = []): Promise<StandIn> {
  ensurePackages()
  const child: ChildProcess = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr!.setEncoding('utf8').on('data', (d: string) => {
    stderr += d
    process.stderr.write(d)
  })
  const base = await new Promise<string>((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error('the stand-in service did not start')), 20000)
    child.stdout!.setEncoding('utf8').on('data', function first(d: string) {
      out += d
      const match = /^listening on (\S+)\n/.exec(out)
      if (match) {
        clearTimeout(timer)
        child.stdout!.off('data', first)
        child.stdout!.resume()
        resolve(match[1])
      }
    })
    child.once('exit', (code) => reject(new Error(`the stand-in service exited with ${code}: ${stderr.trim() || 'no message'}`)))
  })
  const post = async (path: string, body: unknown) => {
    const res = await fetch(`${base}${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    return res.json()
  }
  const { data } = await post('/api/v1/auth/login', { phone: '13800138000', password: 'quorix123', app: 'quorix' })
  return {
    base,
    socketUrl: `${base.replace('http://', 'ws://')}/api/v1`,
    token: data.token,
    async control(method, path, body) {
      const res = await fetch(`${base}/__control${path}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      return (await res.json()).data
    },
    async audio(channel, scope = 'last') {
      const res = await fetch(`${base}/__control/socket/audio?channel=${channel}&scope=${scope}`)
      return Buffer.from(await res.arrayBuffer()).subarray(44)
    },
    async stop() {
      if (child.exitCode !== null) return
      const gone = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      await gone
    },
  }
}
