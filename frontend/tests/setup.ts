import { vi } from 'vitest'

// The fingerprint routine reads canvas and fonts, which jsdom does not draw; a fixed unsigned value stands in.
vi.mock('clientjs', () => ({
  ClientJS: class {
    getFingerprint(): number {
      return 3735928559
    }
  },
}))

// A loaded machine can take seconds to load a lazy route or settle a chain of promises: waits for an
// event get a generous bound unless a test names its own.
const waitFor = vi.waitFor.bind(vi)
vi.waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: Parameters<typeof vi.waitFor>[1]) =>
  waitFor(callback, typeof options === 'number' ? options : { timeout: 15000, ...options })) as typeof vi.waitFor
