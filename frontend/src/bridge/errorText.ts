// The text of a failure, whatever was thrown: the program rejects commands with plain strings, the page's
// own code throws Errors, and some libraries reject with records that carry a message.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message
  }
  return String(error)
}
