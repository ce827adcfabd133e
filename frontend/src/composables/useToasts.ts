import { reactive } from 'vue'

export const TOAST_DURATION_MS = 3000

export interface ToastItem {
  id: number
  message: string
}

// One list for the page: the notice function adds to it, the notice area shows it.
let nextId = 1
const toasts = reactive<ToastItem[]>([])

function addToast(message: string): void {
  const id = nextId++
  toasts.push({ id, message })
  setTimeout(() => {
    const index = toasts.findIndex((t) => t.id === id)
    if (index >= 0) toasts.splice(index, 1)
  }, TOAST_DURATION_MS)
}

export function useToasts() {
  return { toasts, addToast }
}
