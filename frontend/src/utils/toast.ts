// The main window's notice function. `App` installs the handler when it is created; before that a
// notice cannot be shown and the call throws (callers at start-up rely on that).
type ToastHandler = (message: string) => void

let handler: ToastHandler | null = null

declare global {
  interface Window {
    showToast?: ToastHandler
  }
}

export function installToast(next: ToastHandler | null): void {
  handler = next
  if (typeof window !== 'undefined') {
    if (next) window.showToast = next
    else delete window.showToast
  }
}

export function showToast(message: string): void {
  if (!handler) throw new Error('showToast is not available before App is created')
  handler(message)
}

// For notices that may come before the notice area exists: then only the console hears of them.
export function showToastIfReady(message: string): void {
  try {
    showToast(message)
  } catch (error) {
    console.warn('toast not shown:', message, error)
  }
}
