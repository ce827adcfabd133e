// Starts the real program under WebKitWebDriver and drives its two windows.
import { Builder, By, error as webdriverErrors } from 'selenium-webdriver'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, readdirSync, existsSync, copyFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import net from 'node:net'

const here = dirname(fileURLToPath(import.meta.url))
export const root = resolve(here, '../..')
export const program = join(root, 'build/bin/quorix-translator')
export const screenshots = join(root, 'build/e2e-screenshots')

// Waits until the window's page has its fonts and pictures and has painted, so the picture shows what a
// user sees, then writes it to build/e2e-screenshots. Returns the pictures that did not load.
export async function settledScreenshot(app, label, name) {
  mkdirSync(screenshots, { recursive: true })
  const settled = await app.run(label, `
    await document.fonts.ready
    await Promise.all([...document.images].map((img) => img.decode().catch(() => undefined)))
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r))
    return [...document.images].filter((img) => !img.complete || img.naturalWidth === 0).map((img) => img.src)`)
  await app.screenshot(label, join(screenshots, name))
  return settled.value
}

// The environment of a system set to a language, "zh_CN" say: its locale compiled once into the build
// folder, so the machine need not have it installed. WebKit takes the pages' language from the C
// library's locale, so a locale that is not there reads as English.
export function systemLocale(name) {
  const dir = join(root, 'build/e2e-locale')
  const locale = `${name}.UTF-8`
  if (!existsSync(join(dir, locale, 'LC_CTYPE'))) {
    mkdirSync(dir, { recursive: true })
    try {
      execFileSync('localedef', ['-i', name, '-f', 'UTF-8', join(dir, locale)], { stdio: 'pipe' })
    } catch (error) {
      throw new Error(`cannot compile the ${locale} locale (Debian package "locales"): ${error.stderr ?? error}`)
    }
  }
  return { LOCPATH: dir, LANG: locale, LC_ALL: locale, LANGUAGE: '' }
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer()
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => res(port))
    })
    srv.on('error', rej)
  })
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Vue replaces nodes as it renders: an element gone between finding and reading counts as not found yet.
export async function stillThere(look) {
  try {
    return await look()
  } catch (error) {
    if (error instanceof webdriverErrors.StaleElementReferenceError) return null
    throw error
  }
}

export async function waitFor(check, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(interval)
  }
}

// The one element finder of every suite, each look guarded against nodes that Vue replaces meanwhile.
// `find` gives the first shown element of window `label` matching `css` (and whose text matches `text`), or
// null; `element` waits for it; `gone` waits until no element matches `css` at all (shown or not).
export function finders(app) {
  async function find(label, css, text) {
    await app.in(label)
    return stillThere(async () => {
      for (const el of await app.driver.findElements(By.css(css))) {
        if (!(await el.isDisplayed())) continue
        if (!text || text.test(await el.getText())) return el
      }
      return null
    })
  }
  const element = (label, css, text, what = css, timeout = 15000) => waitFor(() => find(label, css, text), { timeout, what })
  async function gone(label, css, what = `${css} to go`, timeout = 30000) {
    await waitFor(async () => {
      await app.in(label)
      return (await stillThere(async () => (await app.driver.findElements(By.css(css))).length === 0)) === true
    }, { timeout, what })
  }
  return { find, element, gone }
}

const DEFAULT_SIGNALS = 'env --default-signal=INT,QUIT'

// A profile: the folders the program keeps its web storage in. Reused across restarts.
export function newProfile() {
  const dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-'))
  // The wrapper records the program's exit code, which WebKitWebDriver does not report. A shell starts
  // a background command with SIGINT and SIGQUIT ignored; a program started from a desktop has neither.
  const wrapper = join(dir, 'launch.sh')
  writeFileSync(wrapper, `#!/bin/sh\n${DEFAULT_SIGNALS} "${program}" "$@" &\necho $! > "${dir}/pid"\nwait $!\necho $? > "${dir}/exit-code"\n`)
  chmodSync(wrapper, 0o755)
  return { dir, wrapper, exitCodeFile: join(dir, 'exit-code'), pidFile: join(dir, 'pid') }
}

// A profile whose program writes its standard output and error to files of the profile folder.
export function newLoggedProfile() {
  const profile = newProfile()
  const stdoutFile = join(profile.dir, 'stdout.log')
  const stderrFile = join(profile.dir, 'stderr.log')
  writeFileSync(profile.wrapper, `#!/bin/sh\n${DEFAULT_SIGNALS} "${program}" "$@" >>"${stdoutFile}" 2>>"${stderrFile}" &\n` +
    `echo $! > "${profile.dir}/pid"\nwait $!\necho $? > "${profile.exitCodeFile}"\n`)
  return { ...profile, stdoutFile, stderrFile }
}

// What a logged profile's program has written so far: { out, err }.
export function programOutput(profile) {
  const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '')
  return { out: read(profile.stdoutFile), err: read(profile.stderrFile) }
}

export async function startApp(profile = newProfile(), extraEnv = {}) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(profile.dir, 'data'),
    XDG_CACHE_HOME: join(profile.dir, 'cache'),
    XDG_CONFIG_HOME: join(profile.dir, 'config'),
    ...extraEnv,
  }
  try { execFileSync('rm', ['-f', profile.exitCodeFile, profile.pidFile]) } catch { /* none yet */ }
  return driven(profile, env, [], { 'webkitgtk:browserOptions': { binary: profile.wrapper, args: ['--automation'] } })
}

const listening = (port) => new Promise((r) => {
  const s = net.connect(port, '127.0.0.1', () => { s.end(); r(true) })
  s.on('error', () => r(false))
})

// A WebKitWebDriver session on the program, mapped to its two windows.
async function driven(profile, env, driverArgs, capabilities) {
  const port = await freePort()
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, ...driverArgs], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  let driverErr = ''
  driverProcess.stderr.on('data', (d) => (driverErr += d))
  await waitFor(() => listening(port), { what: 'WebKitWebDriver' })
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'quorix-translator', ...capabilities })
    .build()
  await driver.manage().setTimeouts({ script: 30000 })
  const app = new App(driver, driverProcess, profile, env)
  await app.mapWindows()
  return app
}

// Drives a program that runs already, started with --automation and WEBKIT_INSPECTOR_SERVER at
// 127.0.0.1:`inspectorPort`: a session of its own, which ends with the pages' web process while the
// program runs on. The profile holds the program's pid file.
export async function attachApp(profile, env, inspectorPort) {
  await waitFor(() => listening(inspectorPort), { timeout: 60000, what: "the program's inspector server" })
  return driven(profile, env, [`--target=127.0.0.1:${inspectorPort}`], {})
}

export class App {
  constructor(driver, driverProcess, profile, env) {
    this.driver = driver
    this.driverProcess = driverProcess
    this.profile = profile
    this.env = env
    this.handles = {}
  }

  async mapWindows() {
    await waitFor(async () => {
      const handles = await this.driver.getAllWindowHandles()
      for (const h of handles) {
        await this.driver.switchTo().window(h)
        const url = await this.driver.getCurrentUrl()
        if (url.endsWith('/index.html')) this.handles.main = h
        else if (url.endsWith('/subtitle.html')) this.handles.subtitle = h
        else {
          // A page whose router has already changed the address: the bridge knows its window.
          const label = await this.driver.executeScript('return window.__QUORIX_IPC__ ? window.__QUORIX_IPC__.label : null')
          if (label === 'main' || label === 'subtitle') this.handles[label] = h
        }
      }
      return this.handles.main && this.handles.subtitle
    }, { timeout: 30000, what: 'both windows' })
    await this.waitForIpc('main')
    await this.waitForIpc('subtitle')
  }

  async in(label) {
    await this.driver.switchTo().window(this.handles[label])
  }

  async waitForIpc(label) {
    await this.in(label)
    await waitFor(() => this.driver.executeScript('return !!window.__QUORIX_IPC__ && document.readyState === "complete"'),
      { what: `the page of ${label}` })
  }

  // Runs an async function body in a window's page; `arguments[0]` is args, the body returns a value.
  async run(label, body, args = null) {
    await this.in(label)
    const script = `const done = arguments[arguments.length - 1]; const args = arguments[0];
      (async () => { ${body} })().then((v) => done({ ok: true, value: v === undefined ? null : v }),
        (e) => done({ ok: false, value: e instanceof Error ? String(e) : e }))`
    return this.driver.executeAsyncScript(script, args)
  }

  // Calls a command from a window's page: { ok, value }.
  async call(label, cmd, args = {}) {
    return this.run(label, 'return await window.__QUORIX_IPC__.invoke(args.cmd, args.args)', { cmd, args })
  }

  async value(label, cmd, args = {}) {
    const r = await this.call(label, cmd, args)
    if (!r.ok) throw new Error(`${cmd} rejected: ${JSON.stringify(r.value)}`)
    return r.value
  }

  async screenshot(label, file) {
    await this.in(label)
    writeFileSync(file, await this.driver.takeScreenshot(), 'base64')
  }

  // Waits for the program to end by itself and returns its exit code.
  async exitCode(timeout = 10000) {
    await waitFor(() => existsSync(this.profile.exitCodeFile), { timeout, what: 'the program to exit' })
    return Number(readFileSync(this.profile.exitCodeFile, 'utf8').trim())
  }

  // Ends the session and the program: closing the automation session leaves the program running.
  async stop() {
    try { await this.driver.quit() } catch { /* the windows may be gone already */ }
    this.driverProcess.kill()
    let pid = 0
    try {
      pid = pidOf(this.profile)
      if (!existsSync(this.profile.exitCodeFile)) process.kill(pid, 'SIGTERM')
    } catch { /* already gone */ }
    // Quitting the session kills the launch wrapper, so its exit-code file may never come: the
    // program's own end counts too.
    await waitFor(() => existsSync(this.profile.exitCodeFile) || !isRunning(pid), { timeout: 5000, what: 'the program to end' }).catch(() => undefined)
  }
}

// The program's process id, from its launcher's pid file.
export const pidOf = (profile) => Number(readFileSync(profile.pidFile, 'utf8').trim())

// The program alone in a folder of its own, with the given companions from the build beside it: without
// the library the system channel goes to the helper, without both to the embedded script.
export function programCopy(companions = []) {
  const dir = mkdtempSync(join(tmpdir(), 'quorix-e2e-bin-'))
  mkdirSync(join(dir, 'bin'))
  for (const file of ['quorix-translator', ...companions]) copyFileSync(join(root, 'build/bin', file), join(dir, 'bin', file))
  return { dir, program: join(dir, 'bin', 'quorix-translator') }
}

// The program's web processes: { pid, command }.
export const webProcessesOf = (pid) => childrenOf(pid).filter((c) => /\/WebKitWebProcess$/.test(c.command[0] ?? ''))

// A profile (logged unless one is given) whose launcher starts `binary` instead of the build's program.
export function profileFor(binary = program, profile = newLoggedProfile()) {
  writeFileSync(profile.wrapper, readFileSync(profile.wrapper, 'utf8').replaceAll(`"${program}"`, `"${binary}"`))
  return profile
}

// Stops, in the order given, whatever a suite started; parts it never started are undefined.
export async function stopAll(...parts) {
  for (const part of parts) await part?.stop()
}

// Every process whose parent is `pid`: { pid, command }.
export function childrenOf(pid) {
  const out = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (ppid !== pid) continue
      const command = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter(Boolean)
      out.push({ pid: Number(entry), command })
    } catch { /* gone meanwhile */ }
  }
  return out
}

// Whether the process still runs: an ended one that nobody has reaped yet does not.
export function isRunning(pid) {
  if (!pid) return false
  try {
    process.kill(pid, 0)
  } catch (error) {
    return error.code === 'EPERM'
  }
  try {
    // An ended program that nobody has reaped yet is a zombie ("Z" after the name in its stat line).
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))
  } catch {
    return false
  }
}

// Top-level X windows whose names match, for native windows that pages cannot see (dialogs).
export function x11WindowNames() {
  try {
    return execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' })
  } catch {
    return ''
  }
}

// The program's top-level windows on the display, by their titles, and whether any of them is shown.
const TITLES = ['"Quorix Translator"', '"悬浮字幕"']
export const programWindows = () => x11Lines(['-root', '-children']).filter((l) => TITLES.some((t) => l.includes(t)))
  .map((l) => l.trim().split(' ')[0])
export const anyShown = (ids) => ids.some((id) => x11Lines(['-id', id]).some((l) => l.includes('IsViewable')))
function x11Lines(args) {
  try {
    return execFileSync('xwininfo', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n')
  } catch {
    return []
  }
}

// A D-Bus session bus of a suite's own; pass `{ DBUS_SESSION_BUS_ADDRESS: bus.address }` to startApp.
export { startSessionBus as privateSessionBus } from './session-bus.mjs'
