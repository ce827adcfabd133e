// The Socket.IO parser of the translation connections: socket.io-parser's own (protocol 5), with every
// text packet looked at before it is parsed. The client parses a packet before any handler of ours sees
// it, and a list nested a million deep (2 MB) costs the web process, which both windows share, seconds of
// JSON.parse; no packet of the service comes near the bounds below.
import { Decoder, Encoder } from 'socket.io-parser'

// The deepest packet of the protocol is an "stt" line: the event's list, the line, its translations.
export const MAX_PACKET_DEPTH = 32
// An "stt" line at the text limit (4,000 characters) holds its text and its translation; JSON writes one
// character in at most 12 UTF-16 units (an escaped surrogate pair), which gives 96,000; the rest of the
// line fits in what is left up to 128 Ki. A longer text would be cut to the limit anyway.
export const MAX_PACKET_UNITS = 128 * 1024

const QUOTE = 0x22
const BACKSLASH = 0x5c

// Whether a JSON text nests lists and records deeper than `max`; texts inside it are skipped.
export function nestedDeeperThan(json: string, max: number): boolean {
  let depth = 0
  let inText = false
  for (let i = 0; i < json.length; i++) {
    const c = json.charCodeAt(i)
    if (inText) {
      if (c === BACKSLASH) i++
      else if (c === QUOTE) inText = false
    } else if (c === QUOTE) inText = true
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > max) return true
    } else if (c === 0x5d || c === 0x7d) depth--
  }
  return false
}

// Why a text packet is refused, or null.
export function packetRefusal(packet: string): string | null {
  if (packet.length > MAX_PACKET_UNITS) return `${packet.length} UTF-16 units, more than ${MAX_PACKET_UNITS}`
  if (nestedDeeperThan(packet, MAX_PACKET_DEPTH)) return `nested deeper than ${MAX_PACKET_DEPTH}`
  return null
}

// A binary packet's text names how many attachments follow it ("51-/ns,[…]").
const attachmentsOf = (packet: string): number => Number(/^[56](\d+)-/.exec(packet.slice(0, 16))?.[1] ?? 0)

// The `parser` option of a connection whose console lines start with `tag`. A refused packet (and the
// attachments it announces) is dropped with a console line: it neither reaches a handler nor ends the
// connection, as a parse error would.
export function boundedParser(tag: string): { Encoder: typeof Encoder; Decoder: typeof Decoder } {
  class BoundedDecoder extends Decoder {
    private skipped = 0

    override add(chunk: unknown): void {
      if (typeof chunk === 'string') {
        const refusal = packetRefusal(chunk)
        if (refusal) {
          console.warn(tag, `Socket.IO packet refused before parsing (${refusal}): ${chunk.slice(0, 48)}…`)
          this.skipped = attachmentsOf(chunk)
          return
        }
      } else if (this.skipped > 0) {
        this.skipped -= 1
        return
      }
      super.add(chunk)
    }
  }
  return { Encoder, Decoder: BoundedDecoder }
}
