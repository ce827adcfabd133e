import { errorText } from '../bridge'
import { i18n } from '../i18n'

// The code the scan gives on a computer without a Bluetooth adapter.
export const NO_ADAPTER = 'bluetooth_unsupported'

// Bluetooth failures come as the program's sentences or the scripts' codes; the user sees a message for
// the ones that mean "Bluetooth is off or unusable", and any other text as it is.
export function bluetoothErrorMessage(error: unknown): string {
  const text = errorText(error)
  const lower = text.toLowerCase()
  const t = i18n.global.t
  if (lower === 'bluetooth_not_ready') return t('bluetooth.retryAfterBluetoothOn')
  if (lower === NO_ADAPTER) return t('bluetooth.noBluetoothAdapter')
  // The device went away while it was being connected.
  if (lower.startsWith('disconnect_before_connected')) return t('bluetooth.deviceDisconnected')
  if (
    lower.includes('peer removed pairing information') ||
    (lower.includes('cberrordomain') && lower.includes('code=14')) ||
    (lower.includes('corebluetooth') && lower.includes('error 14'))
  ) {
    return t('bluetooth.peerRemovedPairingInfo')
  }
  if (lower === 'bluetooth_permission_denied' || lower.includes('bluetooth')) return t('bluetooth.checkBluetooth')
  return text
}
