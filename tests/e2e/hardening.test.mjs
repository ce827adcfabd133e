import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import http from 'node:http'
import { spawn } from 'node:child_process'
import { mkdirSync, symlinkSync, chmodSync, statSync, readFileSync, writeFileSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startApp, newLoggedProfile, programOutput, program, waitFor, x11WindowNames, sleep } from './harness.mjs'
import { startSessionBus } from './session-bus.mjs'

// Holds every connection it accepts and never answers.
function startSilentServer() {
  const sockets = new Set()
  const server = net.createServer((s) => { sockets.add(s); s.on('error', () => undefined) })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    accepted: () => sockets.size,
    close: () => { for (const s of sockets) s.destroy(); server.close() },
  })))
}

function startAnsweringServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' })
    res.end('answered')
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () =>
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })))
}

describe('bad input from a page', () => {
  let app, bus, profile
  before(async () => {
    bus = await startSessionBus()
    profile = newLoggedProfile()
    // Start with the usual soft descriptor limit, whatever the test runner has raised it to.
    writeFileSync(profile.wrapper, `#!/bin/sh\nulimit -Sn 1024\n"${program}" "$@" >>"${profile.stdoutFile}" 2>>"${profile.stderrFile}" &\n` +
      `echo $! > "${profile.dir}/pid"\nwait $!\necho $? > "${profile.exitCodeFile}"\n`)
    app = await startApp(profile, { DBUS_SESSION_BUS_ADDRESS: bus.address, no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' })
  })
  after(async () => {
    await app?.stop()
    await bus?.stop()
  })

  const alive = async () => {
    const r = await app.call('main', 'greet', { name: 'still here' })
    assert.equal(r.ok, true, JSON.stringify(r))
  }

  test('a message nested 100,000 levels deep is refused, and the program goes on', async () => {
    // The page's own JSON.stringify gives up on such a value, so a page can only post the text itself.
    const r = await app.run('main', `
      let payload = 1
      for (let i = 0; i < 100000; i++) payload = [payload]
      let viaInvoke
      try { await window.__QUORIX_IPC__.invoke('event.emit', { event: 'deep', payload }); viaInvoke = 'resolved' }
      catch (e) { viaInvoke = String(e) }
      const deep = '['.repeat(100000) + ']'.repeat(100000)
      window.webkit.messageHandlers.quorix.postMessage('{"id":900001,"cmd":"event.emit","args":{"event":"deep","payload":' + deep + '}}')
      window.webkit.messageHandlers.quorix.postMessage('{"id":900002,"cmd":"greet","args":' + '{"a":'.repeat(100000) + '1' + '}'.repeat(100001))
      return viaInvoke`)
    assert.match(r.value, /RangeError/)
    await waitFor(() => (programOutput(profile).err.match(/nests deeper than 128 levels/g) || []).length >= 2,
      { what: 'both refusals' })
    assert.match(programOutput(profile).err, /bridge message refused from window main: bridge message nests deeper than 128 levels/)
    await alive()
  })

  test('half an emoji in an argument arrives as U+FFFD and the call settles', async () => {
    const r = await app.call('main', 'greet', { name: 'a\uD800b' })
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.ok(r.value.includes('a\uFFFDb'), r.value)
    // A well-formed pair and a backslash before "u" are left as they are.
    const pair = await app.call('main', 'greet', { name: '\uD83D\uDE00 \\ud800' })
    assert.ok(pair.value.includes('\uD83D\uDE00 \\ud800'), pair.value)
  })

  test('sizes and positions out of range are refused; a fitting size is applied', async () => {
    const cases = [
      ['set_size', { type: 'Logical', width: 32767, height: 32767 }, /^window\.set_size refused: width 32767 is not within 0 to \d+ logical pixels$/],
      ['set_size', { type: 'Logical', width: 1e308, height: 100 }, /^window\.set_size refused: width 1e\+308 is not within 0 to \d+ logical pixels$/],
      ['set_size', { type: 'Logical', width: NaN, height: 100 }, /^window\.set_size refused: width must be a number/],
      ['set_position', { type: 'Logical', x: 1e308, y: 0 }, /^window\.set_position refused: x 1e\+308 is not within -32767 to 32767 logical pixels$/],
      ['set_position', { type: 'Physical', x: 0, y: -Infinity }, /^window\.set_position refused: y must be a number/],
    ]
    for (const [op, args, text] of cases) {
      const r = await app.call('subtitle', `window.${op}`, args)
      assert.equal(r.ok, false, `${op} ${JSON.stringify(args)}`)
      assert.match(r.value, text)
    }
    await alive()
    const set = await app.call('subtitle', 'window.set_size', { type: 'Logical', width: 420, height: 130 })
    assert.equal(set.ok, true, JSON.stringify(set))
    await waitFor(async () => {
      const size = await app.value('subtitle', 'window.outer_size')
      return size.width >= 420 && size.width < 500 && size.height >= 130 && size.height < 200
    }, { what: 'the subtitle window at its new size' })
  })

  test('dialog.save with arguments of the wrong type is refused and opens nothing', async () => {
    for (const args of [{ title: 5 }, { default_path: ['a'] }]) {
      const r = await app.call('main', 'dialog.save', args)
      assert.equal(r.ok, false)
      assert.match(r.value, /^invalid args for command dialog\.save: .*type must be string/)
    }
    await sleep(500)
    assert.doesNotMatch(x11WindowNames(), /Save|Enregistrer|Speichern/)
  })

  test('the descriptor limit is raised, so hundreds of stalled calls leave room for an answering one', async () => {
    const pid = Number(readFileSync(profile.pidFile, 'utf8').trim())
    const limits = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'))
    const [soft, hard] = limits.trim().split(/\s+/).slice(3, 5)
    assert.equal(soft, hard, limits)
    const silent = await startSilentServer()
    const answering = await startAnsweringServer()
    try {
      // Each stalled call holds a thread and a few descriptors; 400 of them overrun a soft limit of 1024.
      await app.run('main', `
        for (let i = 0; i < 400; i++) {
          window.__QUORIX_IPC__.invoke('proxy_request', { request: { url: args.url, method: 'GET' } }).catch(() => undefined)
        }`, { url: silent.url })
      await waitFor(() => silent.accepted() >= 400, { timeout: 60000, what: '400 stalled connections' })
      const r = await app.call('main', 'proxy_request', { request: { url: answering.url, method: 'GET' } })
      assert.equal(r.ok, true, JSON.stringify(r))
      assert.equal(r.value.text, 'answered')
    } finally {
      silent.close()
      answering.close()
    }
  })
})

describe('the storage folder', () => {
  test('a symbolic link in its place is refused and its target keeps its mode', async () => {
    const bus = await startSessionBus()
    const dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-storage-'))
    const target = join(dir, 'elsewhere')
    mkdirSync(target)
    chmodSync(target, 0o755)
    mkdirSync(join(dir, 'data'))
    symlinkSync(target, join(dir, 'data', 'quorix-translator'))
    try {
      const child = spawn(program, [], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_DATA_HOME: join(dir, 'data'),
          XDG_CACHE_HOME: join(dir, 'cache'), XDG_CONFIG_HOME: join(dir, 'config') },
        stdio: ['ignore', 'ignore', 'pipe'],
      })
      let err = ''
      child.stderr.on('data', (d) => (err += d))
      const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])))
      assert.ok(code !== 0 || signal, `exit ${code} ${signal}`)
      assert.match(err, /storage folder .*quorix-translator refused: it is a symbolic link/)
      assert.equal(statSync(target).mode & 0o777, 0o755)
    } finally {
      await bus.stop()
    }
  })
})
