import { reactive } from 'vue'

export const TOAST_DURATION_MS = 3000

export interface ToastItem {
  id: number
  message: string
}

// One list for the page: the notice function adds to it, the notice area shows it.
let nextId = 1
const toasts = reactive<ToastItem[]>([])
const timers = new Map<number, ReturnType<typeof setTimeout>>()

function expireLater(id: number): void {
  const running = timers.get(id)
  if (running !== undefined) clearTimeout(running)
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id)
      const index = toasts.findIndex((t) => t.id === id)
      if (index >= 0) toasts.splice(index, 1)
    }, TOAST_DURATION_MS),
  )
}

// A text already on screen is not stacked again: its notice just stays for another full duration.
function addToast(message: string): void {
  const shown = toasts.find((t) => t.message === message)
  if (shown) {
    expireLater(shown.id)
    return
  }
  const id = nextId++
  toasts.push({ id, message })
  expireLater(id)
}

export function useToasts() {
  return { toasts, addToast }
}
