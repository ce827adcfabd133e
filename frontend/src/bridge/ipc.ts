// The channel the desktop program installs in every page it serves. Tests replace it with a fake.
export interface Ipc {
  label: string
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
  // Receives every event sent to this window.
  subscribe(handler: (event: string, payload: unknown) => void): void
}

declare global {
  interface Window {
    __QUORIX_IPC__?: Ipc
  }
}

let override: Ipc | null = null

export function setIpc(ipc: Ipc | null): void {
  override = ipc
}

export function ipc(): Ipc {
  const found = override ?? window.__QUORIX_IPC__
  if (!found) throw new Error('Quorix Translator page API is not available in this page')
  return found
}
