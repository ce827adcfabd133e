// The value at fraction q of ascending values by the nearest-rank rule: the smallest value with at least
// q of them at or below it.
export function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))]
}
