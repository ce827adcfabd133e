import { defineStore } from 'pinia'
import type { BleDevice } from '../types'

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
