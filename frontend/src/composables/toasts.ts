import { reactive } from 'vue'

export const TOAST_DURATION_MS = 3000

export interface ToastItem {
  id: number
  message: string
}

let nextId = 1
export const toasts = reactive<ToastItem[]>([])

export function addToast(message: string): void {
  const id = nextId++
  toasts.push({ id, message })
  setTimeout(() => {
    const index = toasts.findIndex((t) => t.id === id)
    if (index >= 0) toasts.splice(index, 1)
  }, TOAST_DURATION_MS)
}
