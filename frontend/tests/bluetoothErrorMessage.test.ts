import { beforeEach, describe, expect, it } from 'vitest'
import { setUiLocale } from '../src/i18n'
import { bluetoothErrorMessage } from '../src/utils/bluetoothErrorMessage'

const RETRY = 'Please enable Bluetooth and try again'
const PEER = 'The device removed its pairing information. Forget it in the system Bluetooth settings and try again.'
const CHECK = 'Please check if Bluetooth is enabled'

describe('bluetoothErrorMessage', () => {
  beforeEach(() => setUiLocale('en-US'))

  it.each([
    ['bluetooth_not_ready', RETRY],
    ['BLUETOOTH_NOT_READY', RETRY],
    ['connect_failed: Peer removed pairing information', PEER],
    ['connect_failed: PEER REMOVED PAIRING INFORMATION for this device', PEER],
    ['connect_failed: Error Domain=CBErrorDomain Code=14 "x"', PEER],
    ['connect_failed: CoreBluetooth error 14', PEER],
    // One half of a pair is not enough.
    ['connect_failed: Error Domain=CBErrorDomain Code=7', 'connect_failed: Error Domain=CBErrorDomain Code=7'],
    ['connect_failed: code=14', 'connect_failed: code=14'],
    ['bluetooth_permission_denied', CHECK],
    ['macOS Bluetooth connect timed out', CHECK],
    ['bluetooth_unsupported', 'No Bluetooth adapter found on this computer'],
    ['BLUETOOTH_UNSUPPORTED', 'No Bluetooth adapter found on this computer'],
    ['disconnect_before_connected: none', 'Device disconnected. Please reconnect.'],
    ['disconnect_before_connected: org.bluez.Error.Failed: gone', 'Device disconnected. Please reconnect.'],
    ['bluetooth_not_ready: extra', CHECK],
    ['macOS Bluetooth connected device mismatch: connected=A, requested=B', CHECK],
    ['device_not_found', 'device_not_found'],
    ['connect_timeout', 'connect_timeout'],
    ['', ''],
  ])('%j', (input, shown) => {
    expect(bluetoothErrorMessage(input)).toBe(shown)
  })

  it.each([
    ['zh-CN', '设备已断开连接，请重新连接', '未找到蓝牙适配器'],
    ['en-US', 'Device disconnected. Please reconnect.', 'No Bluetooth adapter found on this computer'],
    ['de-DE', 'Gerät getrennt. Bitte erneut verbinden.', 'Kein Bluetooth-Adapter an diesem Computer gefunden'],
    ['fr-FR', 'Appareil déconnecté. Veuillez le reconnecter.', 'Aucun adaptateur Bluetooth trouvé sur cet ordinateur'],
  ] as const)('a device gone during the connect and a missing adapter read in %s', (locale, gone, noAdapter) => {
    setUiLocale(locale)
    expect(bluetoothErrorMessage('disconnect_before_connected: none')).toBe(gone)
    expect(bluetoothErrorMessage('bluetooth_unsupported')).toBe(noAdapter)
  })

  it('reads an error object by its message, in the page language', () => {
    setUiLocale('zh-CN')
    expect(bluetoothErrorMessage(new Error('bluetooth_not_ready'))).toBe('请检查蓝牙是否开启后重试')
    expect(bluetoothErrorMessage({ message: 'connect_timeout' })).toBe('connect_timeout')
    expect(bluetoothErrorMessage(7)).toBe('7')
  })
})
