import { beforeEach, describe, expect, it } from 'vitest'
import { setUiLocale } from '../src/i18n'
import { audioErrorMessage } from '../src/utils/audioErrorMessage'

describe('audioErrorMessage', () => {
  beforeEach(() => setUiLocale('en-US'))

  it.each([
    ['MIC_DEVICE_NOT_FOUND', 'No microphone device found'],
    ['SYSTEM_AUDIO_DEVICE_NOT_FOUND', 'No system audio device found'],
    ['UNSUPPORTED_SAMPLE_FORMAT', 'Unsupported sample format'],
    ['SCREEN_CAPTURE_PERMISSION_DENIED: the user refused', 'Allow Screen & System Audio Recording permission in macOS System Settings, then restart the app and try again'],
    ['SCREEN_CAPTURE_UNAVAILABLE:no display; fallback: SYSTEM_AUDIO_DEVICE_NOT_FOUND', 'macOS system audio capture is unavailable. Check the macOS version or configure BlackHole/Loopback as a fallback input'],
    ['UNKNOWN_CHANNEL:x', 'Unknown audio channel: x'],
    ['UNKNOWN_CHANNEL:a:b', 'Unknown audio channel: a:b'],
    ['AUDIO_DEVICE_BUSY', 'AUDIO_DEVICE_BUSY'],
    ['toString', 'toString'],
  ])('%s', (input, shown) => {
    expect(audioErrorMessage(input)).toBe(shown)
  })

  it('takes an error object by its message and anything else as text', () => {
    expect(audioErrorMessage(new Error('MIC_DEVICE_NOT_FOUND'))).toBe('No microphone device found')
    expect(audioErrorMessage({ message: 'AUDIO_DEVICE_BUSY' })).toBe('AUDIO_DEVICE_BUSY')
    expect(audioErrorMessage(42)).toBe('42')
  })
})
