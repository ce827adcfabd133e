// Which blocks of lines the list draws: those within a margin of the view. The others stand as two
// spacers of their heights, so a line's cost does not grow with the lines kept.

export interface BlockRange {
  // Index of the first block drawn and one past the last.
  first: number
  end: number
  // Heights of the spacers before and after the drawn blocks, gaps included.
  before: number
  after: number
}

export interface DrawAlso {
  // The view is on its way to the end: every block from it to the end is drawn.
  toEnd?: boolean
  // A block drawn whatever the view: the one that holds the line the reader's place is kept by.
  keep?: number
}

// `heights[i]`: block i's height, measured or estimated. `gap`: the space between two children of the list.
export function blockRange(heights: readonly number[], gap: number, scrollTop: number, viewHeight: number,
  margin: number, { toEnd = false, keep = -1 }: DrawAlso = {}): BlockRange {
  const n = heights.length
  if (n === 0) return { first: 0, end: 0, before: 0, after: 0 }
  const from = scrollTop - margin
  const to = scrollTop + viewHeight + margin
  let top = 0
  let first = -1
  let end = n
  for (let i = 0; i < n; i++) {
    const bottom = top + heights[i]
    if (first < 0 && bottom >= from) first = i
    if (top > to) {
      end = i
      break
    }
    top = bottom + gap
  }
  // Past the end of the content (a list that shrank): the last block is drawn.
  if (first < 0) first = n - 1
  if (end <= first) end = first + 1
  if (keep >= 0 && keep < n) {
    first = Math.min(first, keep)
    end = Math.max(end, keep + 1)
  }
  if (toEnd) end = n
  return { first, end, before: span(heights, 0, first, gap), after: span(heights, end, n, gap) }
}

// The space blocks [from, to) take, with the gaps between them: a spacer standing for them is one child,
// so it has one gap fewer.
function span(heights: readonly number[], from: number, to: number, gap: number): number {
  if (to <= from) return 0
  let sum = 0
  for (let i = from; i < to; i++) sum += heights[i]
  return sum + (to - from - 1) * gap
}

// The top of block `index` from the top of the content.
export function blockTop(heights: readonly number[], gap: number, index: number): number {
  let top = 0
  for (let i = 0; i < index && i < heights.length; i++) top += heights[i] + gap
  return top
}
