import { computed, reactive } from 'vue'
import { errorText, invoke, listen, type UnlistenFn } from '../../bridge'
import { i18n } from '../../i18n'
import { useBluetoothStore, type AccessoryPageState } from '../../stores/bluetooth'
import type { BleDevice } from '../../types'
import { bluetoothErrorMessage, NO_ADAPTER } from '../../utils/bluetoothErrorMessage'
import { showToast } from '../../utils/toast'

export const CONNECTION_LOST_EVENT = 'bluetooth://connection-lost'

export type { AccessoryPageState }
export type PageState = AccessoryPageState['pageState']
export type ConnectState = AccessoryPageState['connectState']
export type LostReason = AccessoryPageState['lostReason']

const t = (key: string, values?: Record<string, unknown>) =>
  values ? i18n.global.t(key, values) : i18n.global.t(key)

function isDevice(value: unknown): value is BleDevice {
  if (!value || typeof value !== 'object') return false
  const d = value as Record<string, unknown>
  return typeof d.id === 'string' && typeof d.name === 'string'
}

// The program's list as the page can use it: items that are not device records are dropped.
function deviceList(value: unknown): BleDevice[] {
  if (!Array.isArray(value)) {
    console.warn('scan_devices answered with something other than a list; ignored', value)
    return []
  }
  const devices = value.filter(isDevice).map((d) => ({
    ...d,
    address: typeof d.address === 'string' ? d.address : d.id,
    rssi: typeof d.rssi === 'number' ? d.rssi : 0,
    connected: d.connected === true,
  }))
  if (devices.length !== value.length) console.warn('scan_devices: items without a device record ignored', value)
  return devices
}

const hasBattery = (d: BleDevice) => typeof d.battery === 'number'

// The accessory page's state and actions. A page instance makes one; the store outlives it.
export function useAccessoryPage() {
  const store = useBluetoothStore()
  const state = reactive<AccessoryPageState>({
    pageState: 'searching',
    selectedIndex: null,
    connectedIndex: null,
    connectState: 'none',
    scanning: false,
    listenerStarted: false,
    scanErrorText: '',
    connectErrorText: '',
    lostReason: null,
    lostDialog: false,
    connectFailDialog: false,
    failViewShown: 0,
    noAdapter: false,
  })
  let unlisten: UnlistenFn | null = null
  let unmounted = false
  const { linkWork } = store
  store.shownPage = state
  // Where a reply lands: the page shown, else this one (then nobody sees it).
  const shown = () => store.shownPage ?? state

  const indexOf = (match: (d: BleDevice) => boolean): number | null => {
    const i = store.devices.findIndex(match)
    return i < 0 ? null : i
  }

  // The connected device's link is still being taken over by the program: until that settles, a
  // disconnect or a rescan would act on a link the program does not hold yet.
  const settling = computed(() => {
    const current = store.currentDevice
    return state.connectState === 'connected' && current !== null && linkWork.pending.has(current.id)
  })

  const disconnecting = computed(() => store.inFlight.disconnect !== null)

  // After a reply: the link as the store now has it.
  function followStore(s: AccessoryPageState): void {
    const current = store.currentDevice
    const connected = store.isConnected && current !== null
    s.connectState = connected ? 'connected' : 'none'
    s.connectedIndex = connected ? indexOf((d) => d.id === current.id) : null
  }

  async function startListener(deviceId: string, s: AccessoryPageState = state): Promise<void> {
    if (s.listenerStarted) {
      console.log('button listener already running', deviceId)
      return
    }
    try {
      await linkWork.run(deviceId, () => invoke('start_button_listener', { device_id: deviceId }))
      s.listenerStarted = true
    } catch (error) {
      console.error('启动按钮事件监听失败：', error)
    }
  }

  async function stopListener(): Promise<void> {
    if (!state.listenerStarted) return
    state.listenerStarted = false
    try {
      await invoke('stop_button_listener')
    } catch (error) {
      console.error('停止按钮事件监听失败：', error)
    }
  }

  // The link the program already holds (or the system holds connected) becomes the page's connected device.
  function adoptConnected(list: BleDevice[], p: BleDevice): void {
    const current = store.currentDevice
    const same = current !== null && (current.id === p.id || current.address === p.address)
    const d: BleDevice = same
      ? { ...p, id: current.id, battery: hasBattery(p) ? p.battery : current.battery }
      : { ...p }
    if (!state.listenerStarted) void startListener(d.id)
    store.setConnected(true, d)
    store.setDevices(list.map((item) => (item.address === d.address ? { ...item, ...d, connected: true } : { ...item, connected: false })))
    state.connectState = 'connected'
    state.selectedIndex = state.connectedIndex = indexOf((item) => item.address === d.address)
  }

  async function runScan(): Promise<void> {
    if (state.scanning || settling.value || disconnecting.value) return
    // A rescan reorders the list: the selection stays with the device, not with its place.
    const selectedId = state.selectedIndex === null ? null : (store.devices[state.selectedIndex]?.id ?? null)
    state.pageState = 'searching'
    state.scanning = true
    state.scanErrorText = ''
    state.noAdapter = false
    try {
      console.log(t('bluetooth.startScanBluetooth'))
      const list = deviceList(await invoke('scan_devices'))
      store.setDevices(list)
      state.selectedIndex = selectedId === null ? null : indexOf((d) => d.id === selectedId)
      const p = list.find((d) => d.connected)
      if (p) {
        adoptConnected(list, p)
      } else if (store.isConnected) {
        store.disconnect()
        state.connectState = 'none'
        state.connectedIndex = null
      }
      if (list.length === 0) {
        state.scanErrorText = t('bluetooth.deviceNotFound')
        state.pageState = 'fail'
      } else {
        state.pageState = 'success'
      }
    } catch (error) {
      console.error(t('bluetooth.bluetoothScanFailed'), error)
      state.scanErrorText = bluetoothErrorMessage(error)
      state.noAdapter = errorText(error).toLowerCase() === NO_ADAPTER
      state.pageState = 'fail'
    } finally {
      state.scanning = false
    }
  }

  function select(index: number): void {
    if (index < 0 || index >= store.devices.length) return
    state.selectedIndex = index
  }

  async function connectSelected(): Promise<void> {
    // The device chosen now is the one that gets the mark: the user may pick another while this one
    // connects, and a rescan may reorder the list meanwhile.
    const index = state.selectedIndex
    const chosen = index === null ? undefined : store.devices[index]
    if (!chosen || state.connectState === 'connecting' || store.inFlight.connect !== null || disconnecting.value) return
    state.connectState = 'connecting'
    store.inFlight.connect = chosen.id
    try {
      const answer = await linkWork.run(chosen.id, () => invoke('connect_device', { device_id: chosen.id }))
      const connected: BleDevice = { ...chosen, ...(isDevice(answer) ? answer : {}), connected: true }
      void startListener(connected.id, shown())
      store.setDevices(store.devices.map((d) => ({ ...d, connected: d.id === connected.id })))
      store.setConnected(true, connected)
      followStore(shown())
    } catch (error) {
      console.error(t('bluetooth.bluetoothConnectFailed'), error)
      const s = shown()
      followStore(s)
      s.connectErrorText = bluetoothErrorMessage(error)
      s.connectFailDialog = true
    } finally {
      store.inFlight.connect = null
    }
  }

  async function disconnectCurrent(): Promise<void> {
    const device = store.currentDevice
    if (!device || settling.value || disconnecting.value) return
    state.connectState = 'none'
    state.connectedIndex = null
    state.listenerStarted = false
    // Until the reply the action button stays busy: it would offer a connect of this very device.
    store.inFlight.disconnect = device.id
    try {
      await linkWork.run(device.id, () => invoke('disconnect_device', { device_id: device.id }))
      store.disconnect()
      store.setDevices(store.devices.map((d) => ({ ...d, connected: false })))
    } catch (error) {
      console.error('断开连接失败：', error)
    } finally {
      store.inFlight.disconnect = null
    }
    followStore(shown())
  }

  function onConnectionLost(payload: unknown): void {
    if (!payload || typeof payload !== 'object') {
      console.warn(`${CONNECTION_LOST_EVENT} without a payload record; ignored`, payload)
      return
    }
    const hadDevice = state.connectState === 'connected' || store.isConnected || store.currentDevice !== null
    state.connectState = 'none'
    state.connectedIndex = null
    state.listenerStarted = false
    store.disconnect()
    store.setDevices(store.devices.map((d) => ({ ...d, connected: false })))
    if ((payload as { reason?: unknown }).reason === 'bluetooth_off') {
      state.lostReason = 'bluetooth_off'
      state.scanErrorText = t('bluetooth.systemBluetoothOff')
    } else {
      state.lostReason = 'device_disconnected'
      state.scanErrorText = t('bluetooth.deviceDisconnected')
    }
    if (hadDevice) state.lostDialog = true
  }

  function confirmLost(): void {
    state.lostDialog = false
    if (state.lostReason === 'bluetooth_off') {
      state.pageState = 'fail'
      state.failViewShown++
    }
    state.lostReason = null
  }

  async function mount(): Promise<void> {
    try {
      const off = await listen(CONNECTION_LOST_EVENT, (event) => onConnectionLost(event.payload))
      if (unmounted) {
        off()
        return
      }
      unlisten = off
    } catch (error) {
      console.error(t('bluetooth.bluetoothScanFailed'), error)
      showToast(t('bluetooth.bluetoothScanFailed'))
      state.pageState = 'fail'
      return
    }
    const current = store.currentDevice
    const pending = store.inFlight.connect ?? store.inFlight.disconnect
    if (pending !== null && store.devices.length > 0) {
      // A connect or disconnect of an earlier showing is on its way: the stored list, busy with it,
      // until its reply brings the page up to date. A listener start now would connect the device
      // that is being disconnected again.
      state.pageState = 'success'
      state.connectState = store.inFlight.connect !== null ? 'connecting' : 'none'
      state.selectedIndex = indexOf((d) => d.id === pending)
    } else if (store.isConnected && current && store.devices.length > 0) {
      state.pageState = 'success'
      state.connectState = 'connected'
      state.selectedIndex = state.connectedIndex = indexOf((d) => d.id === current.id)
      if (!state.listenerStarted) void startListener(current.id)
    } else {
      await runScan()
    }
  }

  function unmount(): void {
    unmounted = true
    if (store.shownPage === state) store.shownPage = null
    if (!store.isConnected) void stopListener()
    unlisten?.()
    unlisten = null
  }

  return {
    state,
    store,
    settling,
    disconnecting,
    runScan,
    select,
    connectSelected,
    startListener,
    stopListener,
    disconnectCurrent,
    onConnectionLost,
    confirmLost,
    mount,
    unmount,
  }
}

export type AccessoryPage = ReturnType<typeof useAccessoryPage>

export interface ActionButton {
  labelKey: string
  kind: 'idle' | 'connect' | 'disconnect'
  run: 'connect' | 'disconnect' | null
}

export interface LinkWork {
  // The program is still taking over the connected device's link.
  settling?: boolean
  // A disconnect is on its way.
  disconnecting?: boolean
}

// The header's one action button: the first row that holds wins. While the program works on a link
// the page waits for it.
export function actionButton(state: AccessoryPageState, work: LinkWork = {}): ActionButton {
  if (state.scanning) return { labelKey: 'bluetooth.searching', kind: 'idle', run: null }
  if (work.disconnecting) return { labelKey: 'bluetooth.disconnect', kind: 'idle', run: null }
  if (work.settling) return { labelKey: 'bluetooth.connecting', kind: 'idle', run: null }
  if (state.connectState === 'connected') return { labelKey: 'bluetooth.disconnect', kind: 'disconnect', run: 'disconnect' }
  if (state.pageState === 'success' && state.selectedIndex !== null && state.connectState !== 'connecting') {
    return { labelKey: 'bluetooth.connect', kind: 'connect', run: 'connect' }
  }
  if (state.connectState === 'connecting') return { labelKey: 'bluetooth.connecting', kind: 'idle', run: null }
  return { labelKey: state.pageState === 'searching' ? 'bluetooth.searching' : 'bluetooth.connect', kind: 'idle', run: null }
}
