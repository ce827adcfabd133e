import { defineStore } from 'pinia'
import { markRaw, reactive } from 'vue'
import type { BleDevice } from '../types'
import { keyedSerialQueue } from '../utils/serialQueue'

// The accessory page's state as the page keeps it; the store only points at the page shown now.
export interface AccessoryPageState {
  pageState: 'searching' | 'fail' | 'success'
  selectedIndex: number | null
  connectedIndex: number | null
  connectState: 'none' | 'connecting' | 'connected'
  scanning: boolean
  listenerStarted: boolean
  scanErrorText: string
  connectErrorText: string
  lostReason: 'bluetooth_off' | 'device_disconnected' | null
  lostDialog: boolean
  connectFailDialog: boolean
  // Bumped to show the failure view afresh, with its dialog open, when it is already shown.
  failViewShown: number
  // The last scan failed because the system has no Bluetooth adapter: a refresh cannot help.
  noAdapter: boolean
}

export const useBluetoothStore = defineStore('bluetooth', {
  state: () => ({
    isConnected: false,
    currentDevice: null as BleDevice | null,
    devices: [] as BleDevice[],
    // The accessory page may be left and shown again while the program works on a link, so what it has on
    // the way lives here. The program's connects and listener starts of one device run one after another
    // (a start that finds the link not yet held would otherwise run a second connect script for it);
    // `linkWork.pending` counts them by device id.
    linkWork: markRaw(keyedSerialQueue<string>(reactive(new Map<string, number>()))),
    // The page's own connect and disconnect while their replies are on the way, by device id.
    inFlight: { connect: null as string | null, disconnect: null as string | null },
    // The page shown now: where such a reply lands.
    shownPage: null as AccessoryPageState | null,
  }),
  actions: {
    setConnected(flag: boolean, device?: BleDevice | null) {
      this.isConnected = flag
      if (device) this.currentDevice = device
    },
    setDevices(list: BleDevice[]) {
      this.devices = list
    },
    disconnect() {
      this.isConnected = false
      this.currentDevice = null
    },
  },
})
