// What one recognised or translated text of a line may hold, in characters (code points). The service's
// lines are sentences; a text far past this would stall both windows, which share one web process.
// Nothing is imported here: the translation socket and the subtitle window cut by the same rule.

export const MAX_TEXT_CHARS = 4000

const isHighHalf = (unit: number) => unit >= 0xd800 && unit <= 0xdbff
const isLowHalf = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff

// The characters of a text: a surrogate pair counts once, a lone half once.
export function textChars(text: string): number {
  let chars = 0
  for (let i = 0; i < text.length; i++, chars++) {
    if (isHighHalf(text.charCodeAt(i)) && isLowHalf(text.charCodeAt(i + 1))) i++
  }
  return chars
}

// The text itself when it holds at most MAX_TEXT_CHARS characters, else its first MAX_TEXT_CHARS
// characters: a character outside the Basic Multilingual Plane (an emoji, a rare CJK ideograph) is two
// UTF-16 units and is kept or dropped whole.
export function cutText(text: string): string {
  if (text.length <= MAX_TEXT_CHARS) return text
  let end = 0
  for (let chars = 0; chars < MAX_TEXT_CHARS && end < text.length; chars++) {
    end += isHighHalf(text.charCodeAt(end)) && isLowHalf(text.charCodeAt(end + 1)) ? 2 : 1
  }
  return end >= text.length ? text : text.slice(0, end)
}
