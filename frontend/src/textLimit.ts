// What one recognised or translated text of a line may hold, in characters (code points). The service's
// lines are sentences; a text far past this would stall both windows, which share one web process.
// Nothing is imported here: the translation socket and the subtitle window cut by the same rule.

export const MAX_TEXT_CHARS = 4000

// The text itself when it holds at most MAX_TEXT_CHARS characters, else its first MAX_TEXT_CHARS
// characters: a character outside the Basic Multilingual Plane (an emoji, a rare CJK ideograph) is two
// UTF-16 units and is kept or dropped whole.
export function cutText(text: string): string {
  if (text.length <= MAX_TEXT_CHARS) return text
  let end = 0
  for (let chars = 0; chars < MAX_TEXT_CHARS && end < text.length; chars++) {
    const unit = text.charCodeAt(end)
    const next = text.charCodeAt(end + 1)
    end += unit >= 0xd800 && unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff ? 2 : 1
  }
  return end >= text.length ? text : text.slice(0, end)
}
