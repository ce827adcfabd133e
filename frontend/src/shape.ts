// Shape checks of what comes from outside a page (the service's events, the other window's events): one
// rule per kind of member, shared by the translation socket and the subtitle window. A value of another
// shape is refused, never converted.
import { cutText, MAX_TEXT_CHARS, textChars } from './textLimit'

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

export const isText = (value: unknown): value is string => typeof value === 'string'

export const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

// Absent (undefined or null) or a text.
export const isOptionalText = (value: unknown): value is string | undefined | null =>
  value === undefined || value === null || isText(value)

// The id of a line: the service's utterance id, a non-empty text or a finite number.
export const isLineId = (value: unknown): value is string | number => (isText(value) && value !== '') || isFiniteNumber(value)

// The text cut to the text limit; a cut is said on the console, `what` naming the text, in characters.
export function cutWithWarning(text: string, what: string, ...prefix: string[]): string {
  const cut = cutText(text)
  if (cut.length !== text.length) console.warn(...prefix, `${what} cut from ${textChars(text)} to ${MAX_TEXT_CHARS} characters`)
  return cut
}
