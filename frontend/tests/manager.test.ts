import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from './fakeBridge'
import { PREPARE_SHOW_TIMEOUT_MS, SubtitleWindowManager } from '../src/subtitle/manager'

function monitor(scale: number, area: [number, number, number, number]) {
  return {
    name: 'M',
    scale_factor: scale,
    position: { x: 0, y: 0 },
    size: { width: area[2] * scale, height: area[3] * scale },
    work_area: { position: { x: area[0] * scale, y: area[1] * scale }, size: { width: area[2] * scale, height: area[3] * scale } },
  }
}

beforeEach(() => {
  fake.reset()
  fake.on('window.get_all_windows', () => ['main', 'subtitle'])
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('prepareForShow', () => {
  it('ends on the reply carrying its own id and ignores others', async () => {
    const manager = new SubtitleWindowManager()
    fake.on('event.emit', (args) => {
      const id = (args.payload as { requestId: string }).requestId
      queueMicrotask(() => {
        fake.fire('subtitle_prepared_show', { requestId: 'someone-else' })
        fake.fire('subtitle_prepared_show', { requestId: id })
      })
      return null
    })
    vi.useFakeTimers()
    const done = manager.prepareForShow()
    let finished = false
    void done.then(() => (finished = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(finished).toBe(true)
    const payload = fake.emitted('subtitle_prepare_show')[0] as { requestId: string }
    expect(payload.requestId).toMatch(/^\d+-[0-9a-z]+$/)
    expect(fake.callsOf('event.unlisten')).toHaveLength(1)
  })

  it('gives up after its time-out when only other ids answer', async () => {
    const manager = new SubtitleWindowManager()
    fake.on('event.emit', () => {
      queueMicrotask(() => fake.fire('subtitle_prepared_show', { requestId: '1-old' }))
      return null
    })
    vi.useFakeTimers()
    let finished = false
    void manager.prepareForShow().then(() => (finished = true))
    await vi.advanceTimersByTimeAsync(PREPARE_SHOW_TIMEOUT_MS - 1)
    expect(finished).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(finished).toBe(true)
    expect(fake.callsOf('event.unlisten')).toHaveLength(1)
  })

  it('a failing emit is logged and ends the wait at once', async () => {
    const manager = new SubtitleWindowManager()
    fake.on('event.emit', () => {
      throw 'not allowed'
    })
    await manager.prepareForShow(60_000)
    expect(console.error).toHaveBeenCalledWith('Failed to prepare subtitle window before show:', 'not allowed')
  })
})

describe('prepareForShow on a slow bridge', () => {
  const never = () => new Promise<never>(() => undefined)

  it.each([
    ['the subscription never answers', 'event.listen'],
    ['the emit never answers', 'event.emit'],
  ])('ends at 200 ms when %s', async (_name, hung) => {
    const manager = new SubtitleWindowManager()
    const invoke = fake.invoke.bind(fake)
    vi.spyOn(fake, 'invoke').mockImplementation((cmd, args) => (cmd === hung ? (fake.calls.push({ cmd, args }), never()) : invoke(cmd, args)))
    vi.useFakeTimers()
    let finished = false
    void manager.prepareForShow().then(() => (finished = true))
    await vi.advanceTimersByTimeAsync(199)
    expect(finished).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(finished).toBe(true)
  })

  it('ends at the answer that arrives while its emit is still on its way', async () => {
    const manager = new SubtitleWindowManager()
    fake.on('event.emit', (args) => {
      const requestId = (args.payload as { requestId: string }).requestId
      queueMicrotask(() => fake.fire('subtitle_prepared_show', { requestId }))
      return never()
    })
    vi.useFakeTimers()
    let finished = false
    void manager.prepareForShow().then(() => (finished = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(finished).toBe(true)
    expect(fake.callsOf('event.unlisten')).toHaveLength(1)
  })

  it('a show is not held up by a silent page', async () => {
    fake
      .on('window.primary_monitor', () => null)
      .on('window.show', () => null)
      .on('event.emit', () => never())
    const manager = new SubtitleWindowManager()
    vi.useFakeTimers()
    let shown = false
    void manager.show().then(() => (shown = true))
    await vi.advanceTimersByTimeAsync(200)
    expect(shown).toBe(true)
    expect(fake.callsOf('window.show')).toEqual([{ label: 'subtitle' }])
  })
})

describe('window operations', () => {
  it('centres a 800 x 300 window in a 1440 x 875 work area at (0, 25) at (320, 313), at any scale', async () => {
    for (const scale of [1, 2]) {
      fake.reset()
      fake.on('window.get_all_windows', () => ['main', 'subtitle'])
      fake.on('window.primary_monitor', () => monitor(scale, [0, 25, 1440, 875]))
      fake.on('window.outer_size', () => ({ width: 800 * scale, height: 300 * scale }))
      fake.on('window.set_position', () => null)
      const manager = new SubtitleWindowManager()
      await manager.centerOnPrimaryMonitor()
      expect(fake.callsOf('window.set_position')).toEqual([{ label: 'subtitle', type: 'Logical', x: 320, y: 313 }])
      expect(manager.lastPosition).toEqual({ x: 320, y: 313 })
    }
  })

  it('keeps its position without a primary monitor and never moves a window wider than the area off its left edge', async () => {
    fake.on('window.primary_monitor', () => null)
    const manager = new SubtitleWindowManager()
    await manager.centerOnPrimaryMonitor()
    expect(fake.callsOf('window.set_position')).toEqual([])
    fake.on('window.primary_monitor', () => monitor(1, [10, 0, 600, 400]))
    fake.on('window.outer_size', () => ({ width: 800, height: 300 }))
    fake.on('window.set_position', () => null)
    await manager.centerOnPrimaryMonitor()
    expect(fake.callsOf('window.set_position')).toEqual([{ label: 'subtitle', type: 'Logical', x: 10, y: 50 }])
  })

  it('show runs the handshake, centres, then shows; the handle is looked up once', async () => {
    fake
      .on('window.primary_monitor', () => monitor(1, [0, 0, 1000, 800]))
      .on('window.outer_size', () => ({ width: 800, height: 300 }))
      .on('window.set_position', () => null)
      .on('window.show', () => null)
      .on('window.hide', () => null)
      .on('window.set_always_on_top', () => null)
      .on('event.emit', (args) => {
        // The subtitle page answers the handshake at once.
        const requestId = (args.payload as { requestId: string }).requestId
        queueMicrotask(() => fake.fire('subtitle_prepared_show', { requestId }))
        return null
      })
    const manager = new SubtitleWindowManager()
    await manager.show(), await manager.hide(), await manager.setAlwaysOnTop(true)
    const order = fake.calls.map((c) => c.cmd).filter((c) => c !== 'event.listen' && c !== 'event.unlisten')
    expect(order).toEqual([
      'window.get_all_windows',
      'event.emit',
      'window.primary_monitor',
      'window.outer_size',
      'window.set_position',
      'window.show',
      'window.hide',
      'window.set_always_on_top',
    ])
    expect(fake.callsOf('window.set_always_on_top')).toEqual([{ label: 'subtitle', value: true }])
  })
})
