import { mount, type VueWrapper } from '@vue/test-utils'
import type { Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fake } from './fakeBridge'
import { keep, page, setUpPage, tearDownPage, unmount } from './pageSetup'
import BluetoothMain from '../src/components/bluetooth/BluetoothMain.vue'
import { actionButton, type AccessoryPageState } from '../src/components/bluetooth/accessoryPage'
import DeviceInfoCard from '../src/components/DeviceInfoCard.vue'
import { i18n } from '../src/i18n'
import { useBluetoothStore } from '../src/stores/bluetooth'
import type { BleDevice } from '../src/types'

const LOST = 'bluetooth://connection-lost'
const { toasts } = page
let pinia: Pinia
let wrapper: VueWrapper | null = null

function device(id: string, more: Partial<BleDevice> = {}): BleDevice {
  return { id, name: `Quorix-${id}`, address: id, rssi: -50, connected: false, battery: null, ...more }
}

// A command whose answer the test gives when it wants to. A case that fails before it answers leaves
// the page's link work waiting: the answers left over are given after each case.
const unanswered: (() => void)[] = []
function held<T = unknown>() {
  let resolve: (v: T) => void = () => undefined
  let reject: (e: unknown) => void = () => undefined
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  unanswered.push(() => resolve(undefined as T))
  return { promise, resolve, reject }
}

async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await nextTick()
}

function mountPage() {
  wrapper = keep(mount(BluetoothMain, { attachTo: document.body, global: { plugins: [pinia, i18n] } }))
  return wrapper
}

const tiles = () => wrapper!.findAll('.blue-tile')
const actionText = () => wrapper!.find('.bt-action').text()
const dialog = (kind: string) => document.body.querySelector(`.blue-dialog--${kind}`)

beforeEach(() => {
  pinia = setUpPage({ locale: 'zh-CN', silence: ['log', 'warn', 'error'] })
  fake.on('start_button_listener', () => null).on('stop_button_listener', () => null)
})
afterEach(async () => {
  for (const answer of unanswered.splice(0)) answer()
  await flush()
  tearDownPage()
})

describe('bluetooth store', () => {
  it('sets the device only when one is given; disconnect clears both', () => {
    const store = useBluetoothStore()
    store.setConnected(true, device('A'))
    store.setConnected(false)
    expect(store.isConnected).toBe(false)
    expect(store.currentDevice?.id).toBe('A')
    store.setConnected(true)
    store.disconnect()
    expect([store.isConnected, store.currentDevice]).toEqual([false, null])
    store.setDevices([device('B')])
    expect(store.devices.map((d) => d.id)).toEqual(['B'])
  })

  it('what a page left on its way belongs to its store: a fresh store starts with none of it', async () => {
    fake.on('scan_devices', () => [device('A'), device('B')])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    await tiles()[1].trigger('click')
    fake.on('connect_device', () => new Promise(() => undefined))
    await wrapper!.find('.bt-action').trigger('click')
    const store = useBluetoothStore()
    expect([store.inFlight.connect, [...store.linkWork.pending.keys()], store.shownPage !== null]).toEqual(['B', ['B'], true])
    unmount(wrapper!)
    expect(store.shownPage).toBeNull()

    pinia = setUpPage({ locale: 'zh-CN', silence: ['log', 'warn', 'error'] })
    fake.on('start_button_listener', () => null)
    fake.on('scan_devices', () => [device('B', { connected: true })])
    mountPage()
    // The connect left unanswered does not hold up the new store's listener start for that device.
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toEqual([{ device_id: 'B' }]))
    const fresh = useBluetoothStore()
    await vi.waitFor(() => expect(fresh.linkWork.pending.size).toBe(0))
    expect(fresh.inFlight).toEqual({ connect: null, disconnect: null })
  })
})

describe('scan on page start', () => {
  it('lists the devices in the scan order; a connected one is marked, selected and gets the listener', async () => {
    fake.on('scan_devices', () => [device('B', { rssi: -30 }), device('A', { connected: true, battery: 77 })])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    const store = useBluetoothStore()
    expect(store.isConnected).toBe(true)
    expect(store.currentDevice).toMatchObject({ id: 'A', battery: 77, connected: true })
    expect(store.devices.map((d) => [d.id, d.connected])).toEqual([['B', false], ['A', true]])
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toEqual([{ device_id: 'A' }]))
    expect(tiles()[1].classes()).toEqual(expect.arrayContaining(['blue-tile--selected', 'blue-tile--connected']))
    expect(tiles()[1].find('.blue-tile-check').exists()).toBe(true)
    expect(tiles()[0].find('.blue-tile-check').exists()).toBe(false)
    expect(actionText()).toBe('断开连接')
    expect(wrapper!.find('.bt-badge').text()).toBe('找到 2 个设备')
  })

  it('keeps the stored id and battery for the same address under another id', async () => {
    const store = useBluetoothStore()
    store.setConnected(false, device('stored-id', { address: 'AA:01', battery: 40 }))
    fake.on('scan_devices', () => [device('other', { address: 'AA:02' }), device('AA:01', { connected: true, rssi: -44 })])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    expect(store.currentDevice).toMatchObject({ id: 'stored-id', address: 'AA:01', battery: 40, rssi: -44 })
    expect(store.devices[1]).toMatchObject({ id: 'stored-id', connected: true, battery: 40 })
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toEqual([{ device_id: 'stored-id' }]))
    // A battery the scan reports wins over the stored one, 0 included.
    store.setConnected(true, device('stored-id', { address: 'AA:01', battery: 40 }))
    fake.on('scan_devices', () => [device('AA:01', { connected: true, battery: 0 })])
    await wrapper!.find('.bt-refresh').trigger('click')
    await vi.waitFor(() => expect(store.currentDevice?.battery).toBe(0))
    expect(store.currentDevice?.id).toBe('stored-id')
  })

  it('a scan without a connected device clears a store that says connected', async () => {
    const store = useBluetoothStore()
    store.setConnected(true, device('A'))
    fake.on('scan_devices', () => [device('A'), device('B')])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    expect([store.isConnected, store.currentDevice]).toEqual([false, null])
    expect(wrapper!.findAll('.blue-tile-check')).toHaveLength(0)
    expect(actionText()).toBe('连接')
    expect(fake.callsOf('start_button_listener')).toEqual([])
  })

  it('a connected device in the store skips the scan and shows the stored list', async () => {
    const store = useBluetoothStore()
    store.setDevices([device('A'), device('B', { connected: true })])
    store.setConnected(true, device('B', { connected: true }))
    fake.on('scan_devices', () => {
      throw new Error('no scan expected')
    })
    mountPage()
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toEqual([{ device_id: 'B' }]))
    await flush()
    expect(fake.callsOf('scan_devices')).toEqual([])
    expect(tiles()).toHaveLength(2)
    expect(tiles()[1].classes()).toContain('blue-tile--connected')
    expect(actionText()).toBe('断开连接')
  })

  it('shows "电量: 0%" for a battery of 0, no battery text without one, and the signal always', async () => {
    const noBattery = device('C', { rssi: -61 }) as Partial<BleDevice>
    delete noBattery.battery
    fake.on('scan_devices', () => [device('A', { battery: 0, rssi: -40 }), device('B', { battery: null }), noBattery])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(3))
    const info = (i: number) => tiles()[i].findAll('.blue-tile-info span').map((s) => s.text())
    expect([info(0), info(1), info(2)]).toEqual([['电量: 0%', '信号: -40dBm'], ['信号: -50dBm'], ['信号: -61dBm']])
  })

  it.each([
    ['an empty scan', () => [], '未找到设备'],
    ['a failed scan', () => Promise.reject('bluetooth_not_ready'), '请检查蓝牙是否开启后重试'],
    ['a scan without permission', () => Promise.reject('bluetooth_permission_denied'), '请检查蓝牙是否开启'],
  ])('%s shows the failure view with its message; the picture scans again', async (_name, answer, message) => {
    fake.on('scan_devices', answer)
    mountPage()
    await vi.waitFor(() => expect(wrapper!.find('.blue-search-fail').exists()).toBe(true))
    expect(dialog('scan-fail')?.textContent).toContain(message)
    expect(wrapper!.find('.bt-badge').exists()).toBe(false)
    expect(actionText()).toBe('连接')
    fake.on('scan_devices', () => [device('A')])
    await wrapper!.find('.blue-refresh').trigger('click')
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    expect(dialog('scan-fail')).toBeNull()
  })

  it('the refresh button spins and is disabled while a scan runs, and a second scan waits for the first', async () => {
    const scan = held()
    fake.on('scan_devices', () => scan.promise)
    mountPage()
    const refresh = wrapper!.find('.bt-refresh')
    await vi.waitFor(() => expect(refresh.classes()).toContain('bt-refresh--spinning'))
    expect(wrapper!.find('.blue-searching').exists()).toBe(true)
    expect(refresh.attributes('disabled')).toBeDefined()
    expect(actionText()).toBe('搜索中...')
    expect(wrapper!.find('.blue-searching-text').text()).toBe('搜索中...')
    scan.resolve([device('A')])
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    expect(refresh.classes()).not.toContain('bt-refresh--spinning')
    expect(fake.callsOf('scan_devices')).toHaveLength(1)
  })

  it('ignores scan items that are not devices', async () => {
    fake.on('scan_devices', () => [null, 'x', { id: 3 }, device('A')])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    fake.on('scan_devices', () => ({ not: 'a list' }))
    await wrapper!.find('.bt-refresh').trigger('click')
    await vi.waitFor(() => expect(wrapper!.find('.blue-search-fail').exists()).toBe(true))
  })
})

describe('connect and disconnect', () => {
  async function listed(devices: BleDevice[]) {
    fake.on('scan_devices', () => devices)
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(devices.length))
  }

  it('connects the selected tile: spinner and "连接中..." while it runs, then the check mark on that tile', async () => {
    await listed([device('A'), device('B')])
    expect(actionText()).toBe('连接')
    expect(wrapper!.find('.bt-action').attributes('disabled')).toBeDefined()
    await tiles()[1].trigger('click')
    expect(tiles()[1].classes()).toContain('blue-tile--selected')
    const connect = held()
    fake.on('connect_device', () => connect.promise)
    await wrapper!.find('.bt-action').trigger('click')
    expect(fake.callsOf('connect_device')).toEqual([{ device_id: 'B' }])
    expect(actionText()).toBe('连接中...')
    expect(tiles()[1].find('.blue-tile-spinner').exists()).toBe(true)
    // Picking another tile meanwhile does not move the result.
    await tiles()[0].trigger('click')
    connect.resolve({ ...device('B'), battery: 64, rssi: 0 })
    const store = useBluetoothStore()
    await vi.waitFor(() => expect(store.isConnected).toBe(true))
    expect(store.currentDevice).toMatchObject({ id: 'B', battery: 64, connected: true })
    expect(store.devices.map((d) => d.connected)).toEqual([false, true])
    await flush()
    expect(tiles()[1].find('.blue-tile-check').exists()).toBe(true)
    expect(tiles()[0].find('.blue-tile-check').exists()).toBe(false)
    expect(actionText()).toBe('断开连接')
    expect(fake.callsOf('start_button_listener')).toEqual([{ device_id: 'B' }])
  })

  it('a failed connect opens its dialog with the mapped message; the list stays and another device can be chosen', async () => {
    await listed([device('A'), device('B')])
    fake.on('connect_device', () => Promise.reject('connect_failed: Peer removed pairing information'))
    await tiles()[0].trigger('click')
    await wrapper!.find('.bt-action').trigger('click')
    await vi.waitFor(() => expect(dialog('connect-fail')).not.toBeNull())
    expect(dialog('connect-fail')!.textContent).toContain('蓝牙连接失败')
    expect(dialog('connect-fail')!.textContent).toContain('设备已删除配对信息')
    expect(useBluetoothStore().isConnected).toBe(false)
    // A click on the backdrop closes it.
    ;(document.body.querySelector('.dialog-overlay') as HTMLElement).click()
    await flush()
    expect(dialog('connect-fail')).toBeNull()
    expect(tiles()).toHaveLength(2)
    fake.on('connect_device', () => device('B'))
    await tiles()[1].trigger('click')
    expect(actionText()).toBe('连接')
    await wrapper!.find('.bt-action').trigger('click')
    await vi.waitFor(() => expect(useBluetoothStore().currentDevice?.id).toBe('B'))
  })

  it('disconnects the current device; a failed disconnect restores the connected state', async () => {
    await listed([device('A'), device('B', { connected: true })])
    const store = useBluetoothStore()
    fake.on('disconnect_device', () => Promise.reject('macOS Bluetooth connected device mismatch: connected=X, requested=B'))
    await wrapper!.find('.bt-action').trigger('click')
    expect(fake.callsOf('disconnect_device')).toEqual([{ device_id: 'B' }])
    await flush()
    expect(store.isConnected).toBe(true)
    expect(actionText()).toBe('断开连接')
    expect(tiles()[1].find('.blue-tile-check').exists()).toBe(true)

    fake.on('disconnect_device', () => null)
    await wrapper!.find('.bt-action').trigger('click')
    await vi.waitFor(() => expect(store.isConnected).toBe(false))
    expect(store.currentDevice).toBeNull()
    expect(store.devices.every((d) => !d.connected)).toBe(true)
    await flush()
    expect(wrapper!.findAll('.blue-tile-check')).toHaveLength(0)
    expect(actionText()).toBe('连接')
  })
})

describe('a reply on its way', () => {
  const actionOff = () => wrapper!.find('.bt-action').attributes('disabled') !== undefined
  const checks = () => tiles().map((tile) => tile.find('.blue-tile-check').exists())

  it('a second click while the disconnect runs does nothing: the button stays busy until it settles', async () => {
    fake.on('scan_devices', () => [device('A'), device('B', { connected: true })])
    mountPage()
    await vi.waitFor(() => expect(actionText()).toBe('断开连接'))
    const off = held()
    fake.on('disconnect_device', () => off.promise)
    fake.on('connect_device', () => device('B'))
    await wrapper!.find('.bt-action').trigger('click')
    await flush()
    expect([actionText(), actionOff(), wrapper!.find('.bt-refresh').attributes('disabled') !== undefined]).toEqual(['断开连接', true, true])
    await wrapper!.find('.bt-action').trigger('click')
    await wrapper!.find('.bt-refresh').trigger('click')
    off.resolve(null)
    await vi.waitFor(() => expect(actionText()).toBe('连接'))
    await flush()
    expect(fake.callsOf('connect_device')).toEqual([])
    expect(fake.callsOf('disconnect_device')).toEqual([{ device_id: 'B' }])
    expect(fake.callsOf('scan_devices')).toHaveLength(1)
    expect(useBluetoothStore().isConnected).toBe(false)
    expect(checks()).toEqual([false, false])
    // A disconnect that settles before the double click's second click: that click connects nothing.
    fake.on('scan_devices', () => [device('A'), device('B', { connected: true })])
    await wrapper!.find('.bt-refresh').trigger('click')
    await vi.waitFor(() => expect(actionText()).toBe('断开连接'))
    fake.on('disconnect_device', () => null)
    await wrapper!.find('.bt-action').trigger('click', { detail: 1 })
    await vi.waitFor(() => expect(actionText()).toBe('连接'))
    await wrapper!.find('.bt-action').trigger('click', { detail: 2 })
    await flush()
    expect(fake.callsOf('connect_device')).toEqual([])
  })

  // Left and shown again before the reply: the reply lands on the page shown, which follows the store.
  it.each<[string, 'connect' | 'disconnect', boolean, { action: string; checks: boolean[]; connected: boolean; failText: string | null }]>([
    ['a disconnect that succeeds', 'disconnect', true, { action: '连接', checks: [false, false], connected: false, failText: null }],
    ['a disconnect that fails', 'disconnect', false, { action: '断开连接', checks: [false, true], connected: true, failText: null }],
    ['a connect that succeeds', 'connect', true, { action: '断开连接', checks: [false, true], connected: true, failText: null }],
    ['a connect that fails', 'connect', false, { action: '连接', checks: [false, false], connected: false, failText: 'connect_timeout' }],
  ])('%s, the page shown again meanwhile', async (_name, command, succeeds, expected) => {
    fake.on('scan_devices', () => [device('A'), device('B', { connected: command === 'disconnect' })])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    await flush()
    const reply = held()
    fake.on(`${command}_device`, () => reply.promise)
    if (command === 'connect') await tiles()[1].trigger('click')
    await wrapper!.find('.bt-action').trigger('click')
    await flush()
    const listenerStarts = fake.callsOf('start_button_listener').length

    unmount(wrapper!)
    mountPage()
    await flush()
    // The stored list, busy with what is on its way: no rescan, no listener that would connect it again.
    expect([actionText(), actionOff()]).toEqual([command === 'connect' ? '连接中...' : '断开连接', true])
    expect(tiles()[1].find('.blue-tile-spinner').exists()).toBe(command === 'connect')
    expect(fake.callsOf('scan_devices')).toHaveLength(1)
    expect(fake.callsOf('start_button_listener')).toHaveLength(listenerStarts)

    if (succeeds) reply.resolve(command === 'connect' ? device('B') : null)
    else reply.reject(command === 'connect' ? 'connect_timeout' : 'disconnect refused')
    await vi.waitFor(() => expect(actionText()).toBe(expected.action))
    await flush()
    expect(checks()).toEqual(expected.checks)
    expect(useBluetoothStore().isConnected).toBe(expected.connected)
    expect(dialog('connect-fail')?.textContent?.includes(expected.failText ?? '') ?? null).toBe(expected.failText ? true : null)
    // The page acts on the link it shows: a disconnect now reaches the program, a connect starts.
    fake.on('disconnect_device', () => null).on('connect_device', () => device('B'))
    if (expected.failText) (document.body.querySelector('.dialog-overlay') as HTMLElement).click()
    await flush()
    const before = fake.callsOf(expected.connected ? 'disconnect_device' : 'connect_device').length
    if (!expected.connected) await tiles()[1].trigger('click')
    await wrapper!.find('.bt-action').trigger('click')
    expect(fake.callsOf(expected.connected ? 'disconnect_device' : 'connect_device')).toHaveLength(before + 1)
  })
})

describe('a link the system holds, taken over by the program', () => {
  it('keeps the page busy until the take-over settles: no disconnect, no rescan, no second connect', async () => {
    fake.on('scan_devices', () => [device('A'), device('B', { connected: true })])
    const takeOver = held()
    fake.on('start_button_listener', () => takeOver.promise)
    mountPage()
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toEqual([{ device_id: 'B' }]))
    await flush()
    const busy = () => ({
      action: actionText(),
      actionOff: wrapper!.find('.bt-action').attributes('disabled') !== undefined,
      refreshOff: wrapper!.find('.bt-refresh').attributes('disabled') !== undefined,
      spinner: tiles()[1].find('.blue-tile-spinner').exists(),
    })
    expect(busy()).toEqual({ action: '连接中...', actionOff: true, refreshOff: true, spinner: true })
    await wrapper!.find('.bt-action').trigger('click')
    await wrapper!.find('.bt-refresh').trigger('click')
    expect(fake.callsOf('disconnect_device')).toEqual([])
    expect(fake.callsOf('scan_devices')).toHaveLength(1)

    // Shown again meanwhile: the stored link is shown busy, and its listener start waits for the first.
    unmount(wrapper!)
    mountPage()
    await flush()
    expect(busy()).toEqual({ action: '连接中...', actionOff: true, refreshOff: true, spinner: true })
    expect(fake.callsOf('start_button_listener')).toHaveLength(1)

    fake.on('start_button_listener', () => null)
    takeOver.resolve(null)
    await vi.waitFor(() => expect(actionText()).toBe('断开连接'))
    // Only now, when the program holds the link and answers at once.
    expect(fake.callsOf('start_button_listener')).toHaveLength(2)
    expect(busy()).toEqual({ action: '断开连接', actionOff: false, refreshOff: false, spinner: false })
    expect(tiles()[1].find('.blue-tile-check').exists()).toBe(true)
  })
})

describe('a rescan during a connect', () => {
  it('keeps the selection on the device and puts the check mark on the one that connected', async () => {
    fake.on('scan_devices', () => [device('A'), device('B')])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    await tiles()[1].trigger('click')
    const connect = held()
    fake.on('connect_device', () => connect.promise)
    await wrapper!.find('.bt-action').trigger('click')
    // The new list has B first and another device in its old place.
    fake.on('scan_devices', () => [device('B', { rssi: -20 }), device('C'), device('A')])
    await wrapper!.find('.bt-refresh').trigger('click')
    await vi.waitFor(() => expect(tiles()).toHaveLength(3))
    await flush()
    const marked = (css: string) => tiles().map((tile) => tile.classes().includes(css))
    expect(marked('blue-tile--selected')).toEqual([true, false, false])
    expect(tiles()[0].find('.blue-tile-spinner').exists()).toBe(true)
    connect.resolve({ ...device('B'), connected: true })
    await vi.waitFor(() => expect(actionText()).toBe('断开连接'))
    await flush()
    expect(tiles().map((tile) => tile.find('.blue-tile-check').exists())).toEqual([true, false, false])

    // A selected device that a rescan no longer finds is not selected any more.
    fake.on('disconnect_device', () => null)
    await wrapper!.find('.bt-action').trigger('click')
    await vi.waitFor(() => expect(actionText()).toBe('连接'))
    await tiles()[2].trigger('click')
    fake.on('scan_devices', () => [device('B'), device('C')])
    await wrapper!.find('.bt-refresh').trigger('click')
    await vi.waitFor(() => expect(tiles()).toHaveLength(2))
    await flush()
    expect(marked('blue-tile--selected')).toEqual([false, false])
    expect(wrapper!.find('.bt-action').attributes('disabled')).toBeDefined()
  })
})

describe('failure view', () => {
  it('without an adapter: the no-adapter text and no refresh offer in the view', async () => {
    fake.on('scan_devices', () => Promise.reject('bluetooth_unsupported'))
    mountPage()
    await vi.waitFor(() => expect(dialog('scan-fail')).not.toBeNull())
    expect(dialog('scan-fail')!.textContent).toContain('未找到蓝牙适配器')
    expect(wrapper!.find('.blue-search-fail').text()).toBe('未找到蓝牙适配器')
    expect(wrapper!.find('.blue-refresh').exists()).toBe(false)

    // Any other failure keeps its refresh.
    fake.on('scan_devices', () => Promise.reject('bluetooth_not_ready'))
    await wrapper!.find('.bt-refresh').trigger('click')
    await vi.waitFor(() => expect(wrapper!.find('.blue-refresh').exists()).toBe(true))
    expect(wrapper!.find('.blue-search-fail').text()).toBe('未搜索到设备，请刷新')
  })
})

describe('a lost link while the page is shown', () => {
  it('nothing connected: the store is updated, no dialog opens', async () => {
    fake.on('scan_devices', () => [device('A')])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    fake.fire(LOST, { device_id: 'A', name: 'Quorix-A', address: 'A', reason: 'device_disconnected' })
    await flush()
    expect(dialog('lost')).toBeNull()
    expect(useBluetoothStore().isConnected).toBe(false)
  })

  it('a dropped device opens the lost dialog; confirming keeps the list', async () => {
    fake.on('scan_devices', () => [device('A', { connected: true })])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    fake.fire(LOST, { device_id: 'A', name: 'Quorix-A', address: 'A', reason: 'device_disconnected' })
    await flush()
    const store = useBluetoothStore()
    expect([store.isConnected, store.currentDevice, store.devices[0].connected]).toEqual([false, null, false])
    expect(dialog('lost')?.textContent).toContain('蓝牙已断开')
    expect(dialog('lost')?.textContent).toContain('设备已断开连接，请重新连接')
    expect(wrapper!.findAll('.blue-tile-check')).toHaveLength(0)
    ;(dialog('lost')!.querySelector('.blue-dialog-confirm') as HTMLElement).click()
    await flush()
    expect(dialog('lost')).toBeNull()
    expect(tiles()).toHaveLength(1)
  })

  it('Bluetooth turned off: the dialog names it and its confirm shows the failure view with that text', async () => {
    fake.on('scan_devices', () => [device('A', { connected: true })])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    fake.fire(LOST, { device_id: 'A', name: 'Quorix-A', address: 'A', reason: 'bluetooth_off' })
    await flush()
    expect(dialog('lost')?.textContent).toContain('系统蓝牙已关闭')
    // Its backdrop does not close it.
    ;(document.body.querySelector('.dialog-overlay') as HTMLElement).click()
    await flush()
    expect(dialog('lost')).not.toBeNull()
    ;(dialog('lost')!.querySelector('.blue-dialog-confirm') as HTMLElement).click()
    await flush()
    expect(wrapper!.find('.blue-search-fail').exists()).toBe(true)
    expect(dialog('scan-fail')?.textContent).toContain('系统蓝牙已关闭')
  })

  it('Bluetooth turned off while the failure view shows: its confirm opens the view\'s dialog again', async () => {
    // Connected from the main page, and this page's scan failed.
    useBluetoothStore().setConnected(true, device('A', { connected: true }))
    fake.on('scan_devices', () => Promise.reject('bluetooth_not_ready'))
    mountPage()
    await vi.waitFor(() => expect(dialog('scan-fail')).not.toBeNull())
    ;(dialog('scan-fail')!.querySelector('.blue-dialog-confirm') as HTMLElement).click()
    await flush()
    expect(dialog('scan-fail')).toBeNull()
    fake.fire(LOST, { device_id: 'A', name: 'Quorix-A', address: 'A', reason: 'bluetooth_off' })
    await flush()
    ;(dialog('lost')!.querySelector('.blue-dialog-confirm') as HTMLElement).click()
    await flush()
    expect(dialog('lost')).toBeNull()
    expect(dialog('scan-fail')?.textContent).toContain('系统蓝牙已关闭')
  })

  it('a payload of the wrong shape is ignored', async () => {
    fake.on('scan_devices', () => [device('A', { connected: true })])
    mountPage()
    await vi.waitFor(() => expect(tiles()).toHaveLength(1))
    fake.fire(LOST, null)
    fake.fire(LOST, 'bluetooth_off')
    await flush()
    expect(dialog('lost')).toBeNull()
    expect(useBluetoothStore().isConnected).toBe(true)
  })
})

describe('page start and end', () => {
  it('leaving stops the listener only when nothing is connected, and ends the subscription', async () => {
    fake.on('scan_devices', () => [device('A', { connected: true })])
    mountPage()
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toHaveLength(1))
    await flush()
    unmount(wrapper!)
    expect(fake.callsOf('stop_button_listener')).toEqual([])
    expect(fake.callsOf('event.unlisten').map((a) => a.event)).toEqual([LOST])
    // Once gone the page no longer reacts.
    fake.fire(LOST, { device_id: 'A', name: 'Quorix-A', address: 'A', reason: 'device_disconnected' })
    expect(useBluetoothStore().isConnected).toBe(true)

    mountPage()
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener')).toHaveLength(2))
    await flush()
    fake.on('disconnect_device', () => null)
    // A lost link leaves the store disconnected; leaving then stops a listener started on this page.
    useBluetoothStore().disconnect()
    unmount(wrapper!)
    await flush()
    expect(fake.callsOf('stop_button_listener')).toEqual([{}])
  })

  it('a failed subscription shows a notice and the failure view without scanning', async () => {
    fake.on('event.listen', () => Promise.reject(new Error('refused')))
    fake.on('scan_devices', () => [device('A')])
    mountPage()
    await vi.waitFor(() => expect(toasts).toEqual(['蓝牙扫描失败']))
    await flush()
    expect(wrapper!.find('.blue-search-fail').exists()).toBe(true)
    expect(fake.callsOf('scan_devices')).toEqual([])
  })

  it('the back arrow asks the main page to go back', async () => {
    fake.on('scan_devices', () => [])
    mountPage()
    await wrapper!.find('.bt-back').trigger('click')
    expect(wrapper!.emitted('back')).toHaveLength(1)
  })
})

describe('action button', () => {
  const base: AccessoryPageState = {
    pageState: 'success', selectedIndex: null, connectedIndex: null, connectState: 'none', scanning: false,
    listenerStarted: false, scanErrorText: '', connectErrorText: '', lostReason: null, lostDialog: false,
    connectFailDialog: false, failViewShown: 0, noAdapter: false,
  }
  it.each<[Partial<AccessoryPageState>, string, string | null]>([
    [{ scanning: true, connectState: 'connected' }, 'bluetooth.searching', null],
    [{ connectState: 'connected', selectedIndex: 0 }, 'bluetooth.disconnect', 'disconnect'],
    [{ selectedIndex: 0 }, 'bluetooth.connect', 'connect'],
    [{ selectedIndex: 0, connectState: 'connecting' }, 'bluetooth.connecting', null],
    [{ pageState: 'fail', selectedIndex: 0 }, 'bluetooth.connect', null],
    [{ pageState: 'searching' }, 'bluetooth.searching', null],
    [{}, 'bluetooth.connect', null],
  ])('%j', (over, label, run) => {
    expect(actionButton({ ...base, ...over })).toMatchObject({ labelKey: label, run })
  })
  it('waits while the connected link is being taken over', () => {
    expect(actionButton({ ...base, connectState: 'connected' }, { settling: true })).toMatchObject({ labelKey: 'bluetooth.connecting', run: null })
  })
})

describe('DeviceInfoCard', () => {
  function card() {
    return mount(DeviceInfoCard, { global: { plugins: [pinia, i18n] } })
  }

  it('without a device: the placeholder name and "未连接", no battery', () => {
    const w = card()
    expect(w.find('.card-title').text()).toBe('设备信息')
    expect(w.find('.device-name').text()).toBe('暂无设备')
    expect(w.find('.device-status').text()).toBe('未连接')
    expect(w.find('.device-battery').exists()).toBe(false)
  })

  it.each([
    [77, '77%'],
    [0, '0%'],
    [null, null],
  ])('connected with battery %j', async (battery, shown) => {
    const store = useBluetoothStore()
    store.setConnected(true, device('A', { name: 'Quorix-Desk', battery }))
    const w = card()
    expect(w.find('.device-name').text()).toBe('Quorix-Desk')
    expect(w.find('.device-status').text()).toBe('已连接')
    expect(w.find('.device-battery').exists() ? w.find('.device-battery').text() : null).toBe(shown)
    // The battery row goes with the link.
    store.setConnected(false)
    await nextTick()
    expect(w.find('.device-status').text()).toBe('未连接')
    expect(w.find('.device-battery').exists()).toBe(false)
  })
})
