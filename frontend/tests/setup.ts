import { vi } from 'vitest'

// The fingerprint routine reads canvas and fonts, which jsdom does not draw; a fixed unsigned value stands in.
vi.mock('clientjs', () => ({
  ClientJS: class {
    getFingerprint(): number {
      return 3735928559
    }
  },
}))
