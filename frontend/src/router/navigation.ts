import type { Router } from 'vue-router'

// The REST layer replaces the route after a forced sign-out; it reaches the router through here so
// that it does not import the views.
let current: Router | null = null

export function setActiveRouter(router: Router | null): void {
  current = router
}

export function replaceRoute(path: string): void {
  if (current) void current.replace(path).catch(() => undefined)
}
