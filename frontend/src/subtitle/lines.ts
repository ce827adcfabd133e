import { shallowReactive } from 'vue'
import { cutWithWarning, isFiniteNumber, isLineId, isOptionalText, isRecord, isText } from '../shape'
import type { Channel } from '../types'

// One recognised utterance as the main page sends it, plus the channel it came from.
export interface LineRecord {
  id: string | number
  message: string
  source: string
  target: string
  isFinish: boolean
  time: number
  translatedText: string
  createdAt: number
  updatedAt: number
  channel: Channel
}

export interface SubtitleLines {
  // Keyed by `lineKey`: the two channels number their lines each on their own.
  dataMap: Map<string, LineRecord>
  // Keys in order of first arrival, cut into blocks of BLOCK_SIZE, which the list renders one component
  // each: a new line touches the last block only and a replaced line its own, however long the session.
  blocks: string[][]
}

export const BLOCK_SIZE = 50
// Lines kept over a long session; the oldest blocks go first.
export const MAX_LINES = 5000
export const lineKey = (record: Pick<LineRecord, 'channel' | 'id'>): string => `${record.channel}:${record.id}`

// Shallow: a record is replaced as a whole, never edited, so its members need no proxies; this keeps
// an hour of lines cheap.
export function createLines(): SubtitleLines {
  return { dataMap: shallowReactive(new Map<string, LineRecord>()), blocks: shallowReactive([]) }
}

// Every key, in order of first arrival.
export const lineKeys = (lines: SubtitleLines): string[] => lines.blocks.flat()

const text = (s: string): string => cutWithWarning(s, 'subtitle text')

// The line record of a `subtitle_message` payload, or null for a payload of any other shape.
export function lineFromEvent(payload: unknown): LineRecord | null {
  if (!isRecord(payload)) return null
  const { message: m, sourceType } = payload
  if (sourceType !== 'mic' && sourceType !== 'system') return null
  if (!isRecord(m) || !isLineId(m.id)) return null
  // Every member kept must have its type: a record of any other shape is dropped, not converted.
  if (!isText(m.message) || !isText(m.source) || !isText(m.target) || !isOptionalText(m.translatedText)) return null
  if (!isFiniteNumber(m.time) || !isFiniteNumber(m.createdAt) || !isFiniteNumber(m.updatedAt)) return null
  return {
    id: m.id,
    message: text(m.message),
    source: text(m.source),
    target: text(m.target),
    isFinish: m.isFinish === true,
    time: m.time,
    translatedText: isText(m.translatedText) ? text(m.translatedText) : '',
    createdAt: m.createdAt,
    updatedAt: m.updatedAt,
    channel: sourceType,
  }
}

// One bubble per line of a channel: a known one is replaced where it stands, a new one goes to the end.
export function upsertLine(lines: SubtitleLines, record: LineRecord): void {
  const key = lineKey(record)
  if (!lines.dataMap.has(key)) {
    const last = lines.blocks[lines.blocks.length - 1]
    if (last && last.length < BLOCK_SIZE) last.push(key)
    else lines.blocks.push(shallowReactive([key]))
  }
  lines.dataMap.set(key, record)
  while (lines.dataMap.size > MAX_LINES && lines.blocks.length > 1) dropOldestBlock(lines)
}

function dropOldestBlock(lines: SubtitleLines): void {
  const block = lines.blocks.shift()!
  for (const key of block) lines.dataMap.delete(key)
}

export function clearLines(lines: SubtitleLines): void {
  lines.dataMap.clear()
  lines.blocks.splice(0)
}
