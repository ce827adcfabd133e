// The accessory page and the device card against a mocked BlueZ: the real program runs its own
// Bluetooth scripts, which reach python-dbusmock's BlueZ on a system bus of this suite's own.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startApp, newLoggedProfile, programOutput, waitFor, sleep, root, finders, settledScreenshot, isRunning, childrenOf, pidOf } from './harness.mjs'
import { startService } from './localservice.mjs'
import { startBus, startSessionBus } from './session-bus.mjs'

const TEMPLATE = join(root, 'tests/integration/bluetooth/quorix_bluez_mock.py')
// A scan listens for 8 s after Bluetooth is ready; a loaded machine may take much longer to start the script.
const SCAN = 60000

// A private system bus with the BlueZ mock the integration suites use.
async function startBluez() {
  const bus = await startBus('system')
  const dir = bus.dir
  const children = []
  const stop = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue
      const gone = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))])
    }
    await bus.stop()
  }
  try {
    const env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus.address }
    // Debian's own Python has python3-dbusmock; the one first on the search path may not.
    const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--system', '-l', join(dir, 'mock.log'), '-t', TEMPLATE],
      { env, stdio: 'ignore' })
    children.push(mock)
    const send = (args) => execFileSync('dbus-send', ['--system', '--print-reply', ...args], { env, encoding: 'utf8' })
    await waitFor(() => {
      if (mock.exitCode !== null) throw new Error(`the BlueZ mock exited with ${mock.exitCode}`)
      try {
        return send(['--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.bluez'])
          .includes('boolean true')
      } catch {
        return false
      }
    }, { timeout: 20000, what: 'the BlueZ mock' })
    const devicePath = (address) => `/org/bluez/hci0/dev_${address.replaceAll(':', '_')}`
    return {
      address: env.DBUS_SYSTEM_BUS_ADDRESS,
      // org.bluez.Mock.<method> with dbus-send typed arguments ("string:hci0").
      call: (method, ...args) => send(['--dest=org.bluez', '/', `org.bluez.Mock.${method}`, ...args]),
      // Whether BlueZ has the device connected, whoever made the link.
      connected: (address) => send(['--dest=org.bluez', devicePath(address), 'org.freedesktop.DBus.Properties.Get',
        'string:org.bluez.Device1', 'string:Connected']).includes('boolean true'),
      disconnect: (address) => send(['--dest=org.bluez', devicePath(address), 'org.bluez.Device1.Disconnect']),
      stop,
    }
  } catch (error) {
    await stop()
    throw error
  }
}

class MainWindow {
  constructor(app) {
    this.app = app
    this.driver = app.driver
  }

  // The shown elements of `css`, read as texts. Read in the page: the driver's own text reading leaves
  // out the text of an element that cuts its text with an ellipsis.
  async texts(css) {
    const r = await this.app.run('main', `return [...document.querySelectorAll(args.css)]
      .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden')
      .map((el) => el.innerText.trim())`, { css })
    if (!r.ok) throw new Error(`reading ${css}: ${r.value}`)
    return r.value
  }

  element(css, what = css, timeout = 15000) {
    return finders(this.app).element('main', css, undefined, what, timeout)
  }

  async click(css, what = css, timeout = 15000) {
    await (await this.element(css, what, timeout)).click()
  }

  // Waits until the displayed texts of `css` equal `expected`.
  async textsAre(css, expected, timeout = 10000) {
    let last = null
    await waitFor(async () => {
      last = await this.texts(css)
      return JSON.stringify(last) === JSON.stringify(expected)
    }, { timeout, what: `${css} to read ${JSON.stringify(expected)}` }).catch((e) => {
      throw new Error(`${e.message}; last read ${JSON.stringify(last)}`)
    })
  }

  async gone(css, timeout = 10000) {
    await waitFor(async () => (await this.texts(css)).length === 0, { timeout, what: `${css} to go` })
  }

  // The picture shows what a user sees once fonts and pictures are there.
  async screenshot(name) {
    assert.deepEqual(await settledScreenshot(this.app, 'main', name), [], 'every picture of the page loads')
  }

  // Confirms a dialog of the page and waits until its frame has left.
  async confirm(kind) {
    await this.click(`.blue-dialog--${kind} .blue-dialog-confirm`)
    await this.gone('.dialog-overlay')
  }

  async signIn() {
    const user = await this.element('.login-mask #login-username', 'the sign-in form')
    await user.sendKeys('demo@quorix.test')
    await (await this.element('.login-mask #login-password')).sendKeys('quorix123')
    await this.click('.login-mask .login-submit')
    await this.gone('.login-mask')
  }

  // Waits until the device card shows `expected`: { name, status, battery: [] or [text] }.
  async cardIs(expected) {
    let last = null
    await waitFor(async () => {
      const [name] = await this.texts('.device-card .device-name')
      const [status] = await this.texts('.device-card .device-status')
      last = { name, status, battery: await this.texts('.device-card .device-battery') }
      return JSON.stringify(last) === JSON.stringify(expected)
    }, { what: `the device card to show ${JSON.stringify(expected)}` }).catch((e) => {
      throw new Error(`${e.message}; last read ${JSON.stringify(last)}`)
    })
  }
}

const A = 'AA:BB:CC:DD:EE:01'
const B = 'AA:BB:CC:DD:EE:02'
const CONNECT_SCRIPT = 'quorix-macos-ble-connect-'

// The program's connect scripts still running, by process id: children of the program that run a
// script file of that name.
function connectScripts(app) {
  return childrenOf(pidOf(app.profile))
    .filter((c) => c.command.some((arg) => arg.includes(CONNECT_SCRIPT)) && isRunning(c.pid))
    .map((c) => c.pid)
}

describe('accessory page against a mocked BlueZ', () => {
  let bluez
  let service
  let bus
  let app
  let ui
  // The program's temporary folder, where its scripts are written.
  const scripts = mkdtempSync(join(tmpdir(), 'quorix-e2e-scripts-'))
  const scriptFiles = () => readdirSync(scripts).filter((name) => name.startsWith(CONNECT_SCRIPT))
  const addAccessories = () => {
    bluez.call('AddAdapter', 'string:hci0', 'string:host')
    bluez.call('AddQuorixDevice', 'string:hci0', `string:${A}`, 'string:Quorix-Alpha-With-A-Very-Long-Name', 'int16:-40')
    bluez.call('AddAccessoryGatt', 'string:hci0', `string:${A}`, 'int32:77', 'string:both')
    bluez.call('AddQuorixDevice', 'string:hci0', `string:${B}`, 'string:Quorix-B', 'int16:-30')
    bluez.call('AddAccessoryGatt', 'string:hci0', `string:${B}`, 'int32:0', 'string:both')
  }
  before(async () => {
    bluez = await startBluez()
    addAccessories()
    // Not an accessory: the scan leaves it out.
    bluez.call('AddQuorixDevice', 'string:hci0', 'string:AA:BB:CC:DD:EE:03', 'string:Someone-Phone', 'int16:-20')
    bus = await startSessionBus()
    service = await startService()
    app = await startApp(newLoggedProfile(),
      { DBUS_SESSION_BUS_ADDRESS: bus.address, DBUS_SYSTEM_BUS_ADDRESS: bluez.address, TMPDIR: scripts })
    ui = new MainWindow(app)
    await ui.element('#app .device-card', 'the main page', 30000)
  })
  after(async () => {
    if (app) {
      const { out } = programOutput(app.profile)
      if (process.env.QUORIX_E2E_VERBOSE) console.log(out)
      await app.stop()
    }
    await service?.stop()
    await bus?.stop()
    await bluez?.stop()
    rmSync(scripts, { recursive: true, force: true })
  })

  test('scan, connect, a dropped device, Bluetooth turned off and no adapter', async () => {
    await ui.cardIs({ name: 'No device', status: 'Disconnected', battery: [] })
    // Signed out, the card asks for a sign-in first.
    await ui.click('.device-card')
    await ui.signIn()
    await ui.click('.device-card')
    await ui.element('.bluetooth-main .blue-searching', 'the searching view')
    assert.deepEqual(await ui.texts('.bt-action'), ['Searching...'])
    await ui.screenshot('accessory-searching.png')

    // The accessories in the scan's order, strongest first; a name too long for its tile is cut.
    await ui.textsAre('.blue-tile .blue-tile-name', ['Quorix-B', 'Quorix-Alpha-With-A-Very-Long-Name'], SCAN)
    assert.deepEqual(await ui.texts('.bt-badge'), ['Found 2 device(s)'])
    assert.deepEqual(await ui.texts('.blue-tile .blue-tile-info'), ['信号: -30dBm', '信号: -40dBm'])
    const cut = await app.run('main', `const el = document.querySelectorAll('.blue-tile-name')[1]
      return [getComputedStyle(el).textOverflow, el.scrollWidth > el.clientWidth]`)
    assert.deepEqual(cut.value, ['ellipsis', true])

    await ui.click('.blue-tile:nth-child(2)')
    await ui.textsAre('.bt-action', ['Connect'])
    await ui.click('.bt-action')
    await ui.element('.blue-tile--connected:nth-child(2) .blue-tile-check', 'the check mark', SCAN)
    await ui.textsAre('.bt-action', ['Disconnect'])
    await ui.click('.bt-back')
    await ui.cardIs({ name: 'Quorix-Alpha-With-A-Very-Long-Name', status: 'Connected', battery: ['77%'] })
    assert.equal((await app.value('main', 'is_button_listening')), true)

    // Back on the page the known link is shown at once, without a scan.
    await ui.click('.device-card')
    await ui.element('.blue-tile--connected:nth-child(2) .blue-tile-check', 'the stored list')
    assert.deepEqual(await ui.texts('.blue-searching'), [])
    // A new scan lists the held device first, with its battery, still connected.
    await ui.click('.bt-refresh')
    await ui.element('.blue-searching', 'the scan to start')
    await ui.textsAre('.blue-tile .blue-tile-name', ['Quorix-Alpha-With-A-Very-Long-Name', 'Quorix-B'], SCAN)
    await ui.element('.blue-tile--connected:nth-child(1) .blue-tile-check', 'the check mark')
    await ui.textsAre('.blue-tile .blue-tile-battery', ['电量: 77%'])
    await ui.textsAre('.bt-action', ['Disconnect'])
    await ui.screenshot('accessory-connected.png')
    // The device leaves the system: the lost dialog, and the card shows it disconnected.
    bluez.call('DropDevice', 'string:hci0', `string:${A}`)
    await ui.textsAre('.blue-dialog--lost .blue-dialog-message', ['Device disconnected. Please reconnect.'], SCAN)
    assert.deepEqual(await ui.texts('.blue-dialog--lost .blue-dialog-title'), ['Bluetooth disconnected'])
    await ui.screenshot('accessory-lost.png')
    await ui.confirm('lost')
    assert.deepEqual(await ui.texts('.blue-tile-check'), [])
    await ui.click('.bt-back')
    await ui.cardIs({ name: 'No device', status: 'Disconnected', battery: [] })

    // Another device, whose battery reads 0.
    await ui.click('.device-card')
    await ui.textsAre('.blue-tile .blue-tile-name', ['Quorix-B'], SCAN)
    await ui.click('.blue-tile:nth-child(1)')
    await ui.click('.bt-action')
    await ui.element('.blue-tile--connected .blue-tile-check', 'the check mark', SCAN)
    await ui.click('.bt-back')
    await ui.cardIs({ name: 'Quorix-B', status: 'Connected', battery: ['0%'] })
    await ui.click('.device-card')
    await ui.element('.blue-tile--connected .blue-tile-check', 'the stored list')

    // Bluetooth turned off while connected: the lost dialog names it, then the failure view says it again.
    bluez.call('SetPowered', 'string:hci0', 'boolean:false')
    await ui.textsAre('.blue-dialog--lost .blue-dialog-message', ['System Bluetooth is turned off'], SCAN)
    // Its confirm opens the failure view, whose own dialog comes at once.
    await ui.click('.blue-dialog--lost .blue-dialog-confirm')
    await ui.element('.blue-search-fail', 'the failure view')
    await ui.gone('.blue-dialog--lost')
    await ui.textsAre('.blue-dialog--scan-fail .blue-dialog-message', ['System Bluetooth is turned off'])
    await ui.screenshot('accessory-bluetooth-off.png')
    await ui.confirm('scan-fail')
    // A scan with the adapter off fails with its own message.
    await ui.click('.blue-refresh')
    await ui.textsAre('.blue-dialog--scan-fail .blue-dialog-message', ['Please enable Bluetooth and try again'], SCAN)
    await ui.confirm('scan-fail')

    // No adapter at all.
    bluez.call('RemoveAdapterWithDevices', 'string:hci0')
    await ui.click('.bt-refresh')
    await ui.textsAre('.blue-dialog--scan-fail .blue-dialog-message', ['No Bluetooth adapter found on this computer'], SCAN)
    await ui.screenshot('accessory-no-adapter.png')
    await ui.confirm('scan-fail')
    // Nothing that a refresh of the view could find.
    assert.deepEqual(await ui.texts('.blue-search-fail'), ['No Bluetooth adapter found on this computer'])
    assert.deepEqual(await ui.texts('.blue-refresh'), [])
    await ui.screenshot('accessory-failure-view.png')
    await ui.click('.bt-back')
    await ui.cardIs({ name: 'No device', status: 'Disconnected', battery: [] })
  })

  // The link is the system's under BlueZ: the program must end it, not only its own script.
  test('a take-over of the link the system holds, Disconnect, a killed script and quitting', async () => {
    addAccessories()
    // Held by the system already; its services come slowly, so the take-over takes a while.
    bluez.call('SetConnectMode', 'string:hci0', `string:${A}`, 'string:noservices')
    bluez.call('ConnectDevice', 'string:hci0', `string:${A}`)
    await ui.click('.device-card')
    await ui.textsAre('.blue-tile .blue-tile-name', ['Quorix-Alpha-With-A-Very-Long-Name', 'Quorix-B'], SCAN)
    // Until the program holds the link the page waits: no disconnect, no rescan.
    await ui.element('.blue-tile--connecting .blue-tile-spinner', 'the take-over spinner')
    assert.deepEqual(await ui.texts('.bt-action'), ['Connecting...'])
    assert.equal(await (await ui.element('.bt-action')).isEnabled(), false)
    assert.equal(await (await ui.element('.bt-refresh')).isEnabled(), false)
    await ui.screenshot('accessory-take-over.png')
    await ui.textsAre('.bt-action', ['Disconnect'], SCAN)
    await ui.element('.blue-tile--connected:nth-child(1) .blue-tile-check', 'the check mark')
    assert.equal(await app.value('main', 'is_button_listening'), true)
    assert.deepEqual(connectScripts(app).length, 1)

    // Disconnect ends the link in BlueZ, and the next scan finds nothing to adopt. A double click does
    // the same: the button stays busy until the disconnect settles, so its second click connects nothing.
    const action = await ui.element('.bt-action')
    await app.driver.actions().click(action).pause(150).click(action).perform()
    await waitFor(() => !bluez.connected(A), { timeout: 20000, what: 'BlueZ to drop the link' })
    await ui.textsAre('.bt-action', ['Connect'], SCAN)
    await waitFor(() => connectScripts(app).length === 0 && scriptFiles().length === 0,
      { timeout: 20000, what: 'the connect script and its file to go' })
    // A connect that the second click had started would run its script by now.
    await sleep(3000)
    assert.deepEqual(connectScripts(app), [])
    assert.equal(bluez.connected(A), false)
    assert.deepEqual(await ui.texts('.bt-action'), ['Connect'])
    await ui.click('.bt-refresh')
    await ui.element('.blue-searching', 'the scan to start')
    await ui.textsAre('.blue-tile .blue-tile-name', ['Quorix-B', 'Quorix-Alpha-With-A-Very-Long-Name'], SCAN)
    assert.deepEqual(await ui.texts('.blue-tile-check'), [])
    assert.equal(await app.value('main', 'is_button_listening'), false)

    // A script killed outside the program: the link is reported lost all the same.
    bluez.call('SetConnectMode', 'string:hci0', `string:${A}`, 'string:ok')
    await ui.click('.blue-tile:nth-child(2)')
    await ui.click('.bt-action')
    await ui.element('.blue-tile--connected:nth-child(2) .blue-tile-check', 'the check mark', SCAN)
    const [killed] = connectScripts(app)
    process.kill(killed, 'SIGKILL')
    await ui.textsAre('.blue-dialog--lost .blue-dialog-message', ['Device disconnected. Please reconnect.'], SCAN)
    await ui.confirm('lost')
    await ui.click('.bt-back')
    await ui.cardIs({ name: 'No device', status: 'Disconnected', battery: [] })
    // Killed, it could not end its link: the system still holds it.
    bluez.disconnect(A)

    // Quitting stops the held script, which ends its link and leaves no file behind.
    await ui.click('.device-card')
    await ui.textsAre('.blue-tile .blue-tile-name', ['Quorix-B', 'Quorix-Alpha-With-A-Very-Long-Name'], SCAN)
    await ui.click('.blue-tile:nth-child(1)')
    await ui.click('.bt-action')
    await ui.element('.blue-tile--connected:nth-child(1) .blue-tile-check', 'the check mark', SCAN)
    assert.equal(bluez.connected(B), true)
    const running = connectScripts(app)
    assert.equal(running.length, 1)
    await app.in('main')
    await app.driver.executeScript('setTimeout(() => window.close(), 50)')
    assert.equal(await app.exitCode(30000), 0)
    await waitFor(() => running.every((pid) => !isRunning(pid)), { timeout: 5000, what: 'the script to end' })
    assert.equal(bluez.connected(B), false)
    assert.deepEqual(scriptFiles(), [])
  })
})
