import { defineStore } from 'pinia'

export interface BleDevice {
  id: string
  name: string
  address: string
  rssi: number
  connected: boolean
  battery?: number | null
}

export const useBluetoothStore = defineStore('bluetooth', {
  state: () => ({
    isConnected: false,
    currentDevice: null as BleDevice | null,
    devices: [] as BleDevice[],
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
