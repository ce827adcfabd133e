import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, newProfile, waitFor, sleep, x11WindowNames, program, root, isRunning } from './harness.mjs'

const screenshotDir = join(root, 'build/e2e-screenshots')
mkdirSync(screenshotDir, { recursive: true })

describe('desktop shell', () => {
  let app
  before(async () => { app = await startApp() })
  after(async () => { await app?.stop() })

  test('main is visible and subtitle hidden at start', async () => {
    assert.equal(await app.value('main', 'window.is_visible', { label: 'main' }), true)
    assert.equal(await app.value('main', 'window.is_visible', { label: 'subtitle' }), false)
    assert.deepEqual(await app.value('subtitle', 'window.get_all_windows'), ['main', 'subtitle'])
    assert.equal(await app.value('main', 'window.title', { label: 'main' }), 'Quorix Translator')
    const size = await app.value('main', 'window.outer_size', { label: 'main' })
    assert.ok(size.width >= 1000 && size.height >= 700, JSON.stringify(size))
  })

  test('main has one title bar, the page\'s own, and the class of the application id', async () => {
    const scale = await app.value('main', 'window.scale_factor', { label: 'main' })
    // The page starts at the window's top edge: its view has the whole 1000 x 700 of the window.
    assert.deepEqual(await app.value('main', 'window.inner_size', { label: 'main' }), { width: 1000 * scale, height: 700 * scale })
    assert.deepEqual((await app.run('main', 'return [window.innerWidth, window.innerHeight]')).value, [1000, 700])
    // Only the frame lies around it: no native bar (46 px and more) above the page.
    const outer = await app.value('main', 'window.outer_size', { label: 'main' })
    assert.ok(outer.height < (700 + 46) * scale, JSON.stringify(outer))
    assert.equal(await app.value('main', 'window.is_decorated', { label: 'main' }), true)
    const tree = x11WindowNames()
    const id = tree.split('\n').find((l) => l.includes('"Quorix Translator"'))?.trim().split(/\s+/)[0]
    assert.ok(id, tree)
    const wmClass = execFileSync('xprop', ['-id', id, 'WM_CLASS'], { encoding: 'utf8' })
    assert.equal(wmClass.trim(), 'WM_CLASS(STRING) = "com.quorix.translator", "com.quorix.translator"')
    const entry = readFileSync(join(root, 'src/main/com.quorix.translator.desktop'), 'utf8')
    assert.match(entry, /^StartupWMClass=com\.quorix\.translator$/m)
    await app.screenshot('main', join(screenshotDir, 'shell-main-title-bar.png'))
  })

  test('greet answers from each window', async () => {
    for (const label of ['main', 'subtitle']) {
      assert.deepEqual(await app.call(label, 'greet', { name: label }),
        { ok: true, value: `Hello, ${label}! You've just invoked a command!` })
    }
    const wrongType = await app.call('main', 'greet', { name: 5 })
    assert.equal(wrongType.ok, false)
    assert.match(wrongType.value, /`name`.*`greet`/)
  })

  test('a name that is not exactly a command is refused, naming it', async () => {
    for (const name of ['no_such_command', 'Greet', 'greet ']) {
      const r = await app.call('main', name, { name: 'x' })
      assert.equal(r.ok, false, name)
      assert.equal(r.value, `Command ${name} not found`)
    }
  })

  test('paste_text_to_focused_input rejects with and without text', async () => {
    assert.deepEqual(await app.call('main', 'paste_text_to_focused_input', { text: 'hi' }),
      { ok: false, value: 'MACOS_TEXT_INJECTOR_NOT_IMPLEMENTED' })
    const missing = await app.call('subtitle', 'paste_text_to_focused_input', {})
    assert.equal(missing.ok, false)
    assert.match(missing.value, /missing required key text/)
  })

  test('main shows, moves and pins subtitle and hides it again', async () => {
    await app.value('main', 'window.show', { label: 'subtitle' })
    await app.value('main', 'window.set_position', { label: 'subtitle', type: 'Logical', x: 320, y: 313 })
    await app.value('main', 'window.set_always_on_top', { label: 'subtitle', value: true })
    assert.equal(await app.value('main', 'window.is_visible', { label: 'subtitle' }), true)
    assert.equal(await app.value('subtitle', 'window.is_always_on_top', { label: 'subtitle' }), true)
    await waitFor(async () => {
      const p = await app.value('subtitle', 'window.outer_position', { label: 'subtitle' })
      return p.x === 320 && p.y === 313
    }, { what: 'the subtitle window to move' })
    await app.value('subtitle', 'window.hide', { label: 'subtitle' })
    assert.equal(await app.value('main', 'window.is_visible', { label: 'subtitle' }), false)
    const monitor = await app.value('main', 'window.primary_monitor', { label: 'main' })
    assert.ok(monitor.work_area.size.width > 0, JSON.stringify(monitor))
  })

  test('built-in operations outside the allow list are refused', async () => {
    for (const cmd of ['window.create', 'window.set_focus', 'window.set_title', 'window.center', 'dialog.open']) {
      const r = await app.call('main', cmd, { label: 'main', title: 'x' })
      assert.equal(r.ok, false, cmd)
      assert.match(r.value, /not allowed/, cmd)
    }
    assert.equal(await app.value('main', 'window.title', { label: 'main' }), 'Quorix Translator')
    const shell = await app.call('main', 'shell.open', { path: 'https://example.invalid' })
    assert.equal(shell.ok, false)
    assert.match(shell.value, /plugin shell is not installed/)
  })

  test('bridge messages that are not well formed change nothing', async () => {
    await app.run('main', `
      const h = window.webkit.messageHandlers.quorix
      for (const m of ['not json', '[]', '{"cmd":"greet"}', '{"id":"1","cmd":"greet"}', 42, null]) h.postMessage(m)
    `)
    const badArgs = await app.run('main', `
      return await new Promise((resolve) => {
        const ipc = window.__QUORIX_IPC__
        ipc.invoke('greet', 'not an object').then(() => resolve('resolved'), (e) => resolve(e))
      })`)
    assert.equal(badArgs.value, 'arguments of command greet must be a JSON object')
    assert.equal((await app.call('main', 'greet', { name: 'still here' })).ok, true)
  })

  test('navigation away from the program\'s pages is refused', async () => {
    await app.run('subtitle', `window.__marker = 'still here'; location.href = 'http://127.0.0.1:9/elsewhere'`)
    await sleep(500)
    await app.in('subtitle')
    assert.equal(await app.driver.getCurrentUrl(), 'quorix://localhost/subtitle.html')
    assert.equal((await app.run('subtitle', 'return window.__marker')).value, 'still here')
  })

  test('events reach every window, the sender included, in order', async () => {
    for (const label of ['main', 'subtitle']) {
      await app.run(label, `
        window.__got = []
        await window.__QUORIX_IPC__.invoke('event.listen', { event: 'e2e_ping' })
        window.__QUORIX_IPC__.subscribe((name, payload) => { if (name === 'e2e_ping') window.__got.push(payload) })`)
    }
    for (let i = 0; i < 20; i++) await app.value('main', 'event.emit', { event: 'e2e_ping', payload: { i } })
    await app.value('subtitle', 'event.emit_to', { target: 'main', event: 'e2e_ping', payload: { i: 'only main' } })
    for (const label of ['main', 'subtitle']) {
      const got = await waitFor(async () => {
        const r = await app.run(label, 'return window.__got')
        return r.value.length >= (label === 'main' ? 21 : 20) ? r.value : null
      }, { what: `events in ${label}` })
      const expected = Array.from({ length: 20 }, (_, i) => ({ i }))
      if (label === 'main') expected.push({ i: 'only main' })
      assert.deepEqual(got, expected)
    }
    const bad = await app.call('main', 'event.emit', { event: 'bad name!', payload: null })
    assert.equal(bad.ok, false)
  })

  // event.emit runs on the main thread; disconnect_device, with no device held, emits its event from
  // a task, then answers from it. Either way the event was handed on first, so it arrives first.
  test('an event emitted before a command\'s answer reaches the page before the answer', async () => {
    const cases = [
      ['main thread', 'event.emit', { event: 'e2e_order', payload: 'ordered' }, 'e2e_order'],
      ['task', 'disconnect_device', { device_id: 'e2e-no-device' }, 'bluetooth://disconnect'],
    ]
    for (const [where, cmd, cmdArgs, event] of cases) {
      const r = await app.run('subtitle', `
        const [cmd, cmdArgs, event] = args
        const ipc = window.__QUORIX_IPC__
        const log = []
        window.__orderLog = log
        ipc.subscribe((name) => { if (name === event && window.__orderLog === log) log.push('event') })
        await ipc.invoke('event.listen', { event })
        for (let i = 0; i < 20; i++) {
          await ipc.invoke(cmd, cmdArgs)
          log.push('answer')
        }
        // An event that came after its answer may still be on its way.
        for (let t = 0; log.length < 40 && t < 300; t++) await new Promise((done) => setTimeout(done, 100))
        await ipc.invoke('event.unlisten', { event })
        return log`, [cmd, cmdArgs, event])
      assert.equal(r.ok, true, `${where}: ${JSON.stringify(r.value)}`)
      assert.deepEqual(r.value, Array.from({ length: 20 }, () => ['event', 'answer']).flat(), where)
    }
  })

  test('alert shows a native dialog and returns at once; confirm rejects', async () => {
    const before = (x11WindowNames().match(/"Quorix Translator"/g) || []).length
    const r = await app.run('main', `const t = Date.now(); const v = window.alert('Hello from the page'); return { v: v ?? null, ms: Date.now() - t }`)
    assert.equal(r.value.v, null)
    await waitFor(() => (x11WindowNames().match(/"Quorix Translator"/g) || []).length > before,
      { what: 'the message dialog' })
    const c = await app.run('main', `return await window.confirm('sure?')`)
    assert.equal(c.ok, false)
    assert.match(String(c.value), /not allowed/)
  })
})

describe('restarts, exit and re-activation', () => {
  test('main closed by its own page exits with 0; the end of an automation session ends the program', async () => {
    let app = await startApp()
    try {
      await app.in('main')
      await app.driver.executeScript('setTimeout(() => window.close(), 50)')
      assert.equal(await app.exitCode(30000), 0)
    } finally {
      await app.stop()
    }
    app = await startApp()
    const pid = Number(readFileSync(app.profile.pidFile, 'utf8').trim())
    try {
      // The session's end closes the windows; the program may be gone before the driver answers.
      await app.driver.quit().catch(() => undefined)
      await waitFor(() => !isRunning(pid), { timeout: 30000, what: 'the program to end with the session' })
    } finally {
      await app.stop()
    }
  })

  test('local storage survives a restart, closing main exits with 0, a second launch brings main back', async () => {
    const profile = newProfile()
    let app = await startApp(profile)
    try {
      await app.run('main', `localStorage.setItem('e2e-key', 'kept')`)
      assert.equal(statSync(join(profile.dir, 'data', 'quorix-translator')).mode & 0o777, 0o700)
      // Hidden main comes back when the program is launched again.
      await app.value('main', 'window.hide', { label: 'main' })
      assert.equal(await app.value('subtitle', 'window.is_visible', { label: 'main' }), false)
      const second = spawn(program, [], { env: app.env, stdio: 'ignore' })
      const secondCode = await new Promise((r) => second.on('exit', (code) => r(code)))
      assert.equal(secondCode, 0)
      await waitFor(() => app.value('subtitle', 'window.is_visible', { label: 'main' }), { what: 'main to come back' })
      // Closing main ends the program with exit code 0.
      // Not awaited in the page: the window goes away with the script that closes it.
      await app.in('main')
      await app.driver.executeScript(`setTimeout(() => window.__QUORIX_IPC__.invoke('window.close', { label: 'main' }), 50)`)
      assert.equal(await app.exitCode(), 0)
      await app.stop()

      app = await startApp(profile)
      const r = await app.run('main', `return localStorage.getItem('e2e-key')`)
      assert.equal(r.value, 'kept')
    } finally {
      await app.stop()
    }
  })
})

