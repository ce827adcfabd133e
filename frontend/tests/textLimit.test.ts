import { describe, expect, it } from 'vitest'
import { cutText } from '../src/textLimit'

const EMOJI = '\u{1F600}' // two UTF-16 units
const a = (n: number) => 'a'.repeat(n)

describe('cutText', () => {
  it.each([
    ['4,000 plain characters stay whole', a(4000), a(4000)],
    ['past 4,000 plain characters: the first 4,000', a(4001), a(4000)],
    ['a pair that would straddle the 4,000th unit is kept whole', a(3999) + EMOJI + 'b', a(3999) + EMOJI],
    ['4,000 emoji (8,000 units) stay whole', EMOJI.repeat(4000), EMOJI.repeat(4000)],
    ['past 4,000 emoji: the first 4,000, none split', EMOJI.repeat(4001), EMOJI.repeat(4000)],
    ['a lone high surrogate counts as one character', '\ud800' + a(4000), '\ud800' + a(3999)],
  ])('%s', (_name, text, expected) => {
    expect(cutText(text)).toBe(expected)
  })

  it('never ends on the first half of a pair, wherever the pairs fall', () => {
    for (let plain = 3990; plain <= 4000; plain++) {
      const cut = cutText(a(plain) + EMOJI.repeat(20))
      const last = cut.charCodeAt(cut.length - 1)
      expect(last >= 0xd800 && last <= 0xdbff, `after ${plain} plain characters`).toBe(false)
      expect([...cut]).toHaveLength(4000)
    }
  })
})
