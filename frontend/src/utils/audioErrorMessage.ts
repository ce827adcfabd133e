import { errorText } from '../bridge'
import { i18n } from '../i18n'

// Capture failures arrive as texts led by an upper-case code; the page shows the message of the code.
export const audioErrorKeys: Record<string, string> = {
  MIC_DEVICE_NOT_FOUND: 'audio.micDeviceNotFound',
  SCREEN_CAPTURE_PERMISSION_DENIED: 'audio.screenCapturePermissionDenied',
  SCREEN_CAPTURE_UNAVAILABLE: 'audio.screenCaptureUnavailable',
  SYSTEM_AUDIO_DEVICE_NOT_FOUND: 'audio.systemAudioDeviceNotFound',
  UNSUPPORTED_SAMPLE_FORMAT: 'audio.unsupportedSampleFormat',
}

const UNKNOWN_CHANNEL_PREFIX = 'UNKNOWN_CHANNEL:'

export function audioErrorMessage(error: unknown): string {
  const text = errorText(error)
  const code = text.split(':', 1)[0]
  const key = Object.prototype.hasOwnProperty.call(audioErrorKeys, code) ? audioErrorKeys[code] : undefined
  if (key) return i18n.global.t(key)
  if (text.startsWith(UNKNOWN_CHANNEL_PREFIX)) {
    return i18n.global.t('audio.unknownChannel', { channel: text.slice(UNKNOWN_CHANNEL_PREFIX.length) })
  }
  return text
}
