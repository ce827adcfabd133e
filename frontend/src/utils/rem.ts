// Every style sheet of the main window measures in rem; the unit is fixed by the width the window first
// had, so a later resize does not rescale the page.
export const REM_BASE_MAX_WIDTH = 1200

declare global {
  interface Window {
    __quorixInitialRemBaseWidth?: number
  }
}

export function setRemBase(): number {
  let base = window.__quorixInitialRemBaseWidth
  if (typeof base !== 'number' || !(base > 0)) {
    const width = document.documentElement.clientWidth || window.innerWidth
    base = Math.min(width, REM_BASE_MAX_WIDTH)
    window.__quorixInitialRemBaseWidth = base
  }
  document.documentElement.style.fontSize = `${base / 10}px`
  return base
}
