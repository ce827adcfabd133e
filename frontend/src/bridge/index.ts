import { ipc } from './ipc'

export { setIpc } from './ipc'
export { errorText } from './errorText'
export type { Ipc } from './ipc'

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return ipc().invoke(cmd, args) as Promise<T>
}

// ---- events ----

export interface Event<T> {
  event: string
  payload: T
  windowLabel?: string
}
export type UnlistenFn = () => void
type Handler = (event: Event<unknown>) => void

const handlers = new Map<number, { event: string; handler: Handler }>()
let nextHandlerId = 1
let subscribed = false

function ensureSubscribed(): void {
  if (subscribed) return
  subscribed = true
  ipc().subscribe((event, payload) => {
    for (const entry of [...handlers.values()]) {
      if (entry.event === event) entry.handler({ event, payload })
    }
  })
}

export async function listen<T>(event: string, handler: (event: Event<T>) => void): Promise<UnlistenFn> {
  ensureSubscribed()
  await invoke('event.listen', { event })
  const id = nextHandlerId++
  handlers.set(id, { event, handler: handler as Handler })
  return () => {
    if (handlers.delete(id)) void invoke('event.unlisten', { event, id }).catch(() => undefined)
  }
}

export async function once<T>(event: string, handler: (event: Event<T>) => void): Promise<UnlistenFn> {
  let unlisten: UnlistenFn = () => undefined
  unlisten = await listen<T>(event, (e) => {
    unlisten()
    handler(e)
  })
  return unlisten
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('event.emit', { event, payload: payload ?? null })
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke('event.emit_to', { target, event, payload: payload ?? null })
}

// ---- geometry ----

// Window positions and sizes come in logical (scaled) or physical pixels, as the program's commands take them.
export type PixelUnit = 'Logical' | 'Physical'

export class Position {
  constructor(readonly type: PixelUnit, public x: number, public y: number) {}
  toLogical(scaleFactor: number): Position {
    return this.type === 'Logical' ? this : new Position('Logical', this.x / scaleFactor, this.y / scaleFactor)
  }
}

export class Size {
  constructor(readonly type: PixelUnit, public width: number, public height: number) {}
  toLogical(scaleFactor: number): Size {
    return this.type === 'Logical' ? this : new Size('Logical', this.width / scaleFactor, this.height / scaleFactor)
  }
}

export interface Monitor {
  name: string | null
  scaleFactor: number
  position: Position
  size: Size
  workArea: { position: Position; size: Size }
}

interface RawPosition {
  x: number
  y: number
}

interface RawSize {
  width: number
  height: number
}

interface RawMonitor {
  name: string | null
  scale_factor: number
  position: RawPosition
  size: RawSize
  work_area: { position: RawPosition; size: RawSize }
}

const physicalPosition = (raw: RawPosition) => new Position('Physical', raw.x, raw.y)
const physicalSize = (raw: RawSize) => new Size('Physical', raw.width, raw.height)

function toMonitor(raw: RawMonitor | null): Monitor | null {
  if (!raw) return null
  return {
    name: raw.name,
    scaleFactor: raw.scale_factor,
    position: physicalPosition(raw.position),
    size: physicalSize(raw.size),
    workArea: { position: physicalPosition(raw.work_area.position), size: physicalSize(raw.work_area.size) },
  }
}

export async function primaryMonitor(): Promise<Monitor | null> {
  return toMonitor(await invoke<RawMonitor | null>('window.primary_monitor', { label: ipc().label }))
}

// ---- windows ----

export class Window {
  constructor(public readonly label: string) {}

  static async getByLabel(label: string): Promise<Window | null> {
    const labels = await invoke<string[]>('window.get_all_windows', {})
    return labels.includes(label) ? new Window(label) : null
  }

  private call<T = void>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`window.${operation}`, { label: this.label, ...args })
  }

  show(): Promise<void> { return this.call('show') }
  hide(): Promise<void> { return this.call('hide') }
  close(): Promise<void> { return this.call('close') }
  minimize(): Promise<void> { return this.call('minimize') }
  toggleMaximize(): Promise<void> { return this.call('toggle_maximize') }
  startDragging(): Promise<void> { return this.call('start_dragging') }
  setAlwaysOnTop(value: boolean): Promise<void> { return this.call('set_always_on_top', { value }) }
  setPosition(position: Position): Promise<void> {
    return this.call('set_position', { type: position.type, x: position.x, y: position.y })
  }
  setSize(size: Size): Promise<void> {
    return this.call('set_size', { type: size.type, width: size.width, height: size.height })
  }
  isVisible(): Promise<boolean> { return this.call<boolean>('is_visible') }
  isFocused(): Promise<boolean> { return this.call<boolean>('is_focused') }
  isAlwaysOnTop(): Promise<boolean> { return this.call<boolean>('is_always_on_top') }
  title(): Promise<string> { return this.call<string>('title') }
  scaleFactor(): Promise<number> { return this.call<number>('scale_factor') }
  async outerSize(): Promise<Size> {
    return physicalSize(await this.call<RawSize>('outer_size'))
  }
  async outerPosition(): Promise<Position> {
    return physicalPosition(await this.call<RawPosition>('outer_position'))
  }
  // The program sends "window://focus-changed" with a boolean to the window whose focus changed.
  onFocusChanged(handler: (event: Event<boolean>) => void): Promise<UnlistenFn> {
    return listen<boolean>('window://focus-changed', handler)
  }
}

export function getCurrentWindow(): Window {
  return new Window(ipc().label)
}

// ---- application and dialogs ----

export function getName(): Promise<string> { return invoke('app.name') }
export function getVersion(): Promise<string> { return invoke('app.version') }

export function message(text: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}): Promise<void> {
  return invoke('dialog.message', { message: text, ...options })
}

export function save(options: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  return invoke('dialog.save', { title: options.title ?? null, default_path: options.defaultPath ?? null })
}

// Elements marked with data-drag-region move their window when dragged; a double click toggles maximise.
export function installDragRegions(root: Document = document): void {
  root.addEventListener('mousedown', (e) => {
    const target = e.target as HTMLElement | null
    if (e.button !== 0 || !target?.closest('[data-drag-region]')) return
    if (target.closest('button, input, select, textarea, a, [data-no-drag]')) return
    // The press is the window's, not the page's: it starts no text selection and drags nothing of the
    // page along (a drag of the page fails beside the window manager's move, which holds the pointer).
    e.preventDefault()
    if (e.detail === 2) {
      void invoke('window.internal_toggle_maximize', { label: ipc().label }).catch(() => undefined)
    } else {
      void getCurrentWindow().startDragging().catch(() => undefined)
    }
  })
}
