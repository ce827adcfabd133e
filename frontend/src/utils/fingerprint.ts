import { ClientJS } from 'clientjs'
import { StorageKey } from '../storageKeys'

const FINGERPRINT_KEY = StorageKey.fingerprintId

// The device id sent with every REST call: the browser fingerprint (an unsigned 32-bit number) as text,
// kept in local storage until the next sign-out.
export function getFingerId(): string {
  const stored = localStorage.getItem(FINGERPRINT_KEY)
  if (stored) return stored
  const id = String(new ClientJS().getFingerprint() >>> 0)
  localStorage.setItem(FINGERPRINT_KEY, id)
  return id
}
