import { emit, listen, Position, primaryMonitor, Window, type UnlistenFn } from '../bridge'

export const SUBTITLE_WINDOW_LABEL = 'subtitle'
export const PREPARE_SHOW_TIMEOUT_MS = 200

interface PreparedShowPayload {
  requestId?: unknown
}

export class SubtitleWindowManager {
  private static instance: SubtitleWindowManager | null = null
  private window: Window | null = null
  private position = { x: 100, y: 100 }

  static getInstance(): SubtitleWindowManager {
    if (!SubtitleWindowManager.instance) SubtitleWindowManager.instance = new SubtitleWindowManager()
    return SubtitleWindowManager.instance
  }

  // The window is created by the program at start-up; the manager only looks it up.
  async getWindow(): Promise<Window | null> {
    if (!this.window) this.window = await Window.getByLabel(SUBTITLE_WINDOW_LABEL)
    return this.window
  }

  get lastPosition(): { x: number; y: number } {
    return { ...this.position }
  }

  // Lets the subtitle page reset its view before it becomes visible; shows anyway when it does not answer.
  // The wait ends at the answer or the timer, whichever comes first, even while the subscription or the
  // emit is still on its way: a slow bridge never holds up the show.
  async prepareForShow(timeoutMs = PREPARE_SHOW_TIMEOUT_MS): Promise<void> {
    const requestId = `${Date.now()}-${Math.random().toString(36).slice(2)}`
    let finish: () => void = () => undefined
    const done = new Promise<void>((resolve) => (finish = resolve))
    const timer = setTimeout(finish, timeoutMs)
    let ended = false
    let unlisten: UnlistenFn | null = null
    void (async () => {
      const stop = await listen<PreparedShowPayload>('subtitle_prepared_show', (event) => {
        const payload = event.payload
        if (payload && typeof payload === 'object' && payload.requestId === requestId) finish()
      })
      if (ended) return stop()
      unlisten = stop
      await emit('subtitle_prepare_show', { requestId })
    })().catch((error) => {
      console.error('Failed to prepare subtitle window before show:', error)
      finish()
    })
    await done
    ended = true
    clearTimeout(timer)
    ;(unlisten as UnlistenFn | null)?.()
  }

  async show(): Promise<void> {
    const win = await this.getWindow()
    if (!win) return
    await this.prepareForShow()
    await this.centerOnPrimaryMonitor()
    await win.show()
  }

  async hide(): Promise<void> {
    const win = await this.getWindow()
    if (win) await win.hide()
  }

  async centerOnPrimaryMonitor(): Promise<void> {
    const win = await this.getWindow()
    if (!win) return
    const monitor = await primaryMonitor()
    if (!monitor) return
    const scale = monitor.scaleFactor || (await win.scaleFactor())
    const areaPosition = monitor.workArea.position.toLogical(scale)
    const areaSize = monitor.workArea.size.toLogical(scale)
    const windowSize = (await win.outerSize()).toLogical(scale)
    const x = Math.round(areaPosition.x + Math.max(0, areaSize.width - windowSize.width) / 2)
    const y = Math.round(areaPosition.y + Math.max(0, areaSize.height - windowSize.height) / 2)
    await this.setPosition(x, y)
  }

  async setPosition(x: number, y: number): Promise<void> {
    this.position = { x, y }
    const win = await this.getWindow()
    if (win) await win.setPosition(new Position('Logical', x, y))
  }

  async setAlwaysOnTop(value: boolean): Promise<void> {
    const win = await this.getWindow()
    if (win) await win.setAlwaysOnTop(value)
  }
}

export const subtitleWindowManager = SubtitleWindowManager.getInstance()
