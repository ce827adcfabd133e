// The packet parser of the translation connections: packets past its bounds are refused before JSON.parse
// ever sees them; every other packet decodes as socket.io-parser's own decoder has it.
import { Decoder, PacketType, type Packet } from 'socket.io-parser'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { boundedParser } from '../src/socket/packetParser'

const NS = '/api/v1/translate'
const nested = (levels: number) => '['.repeat(levels) + ']'.repeat(levels)
// An "stt" packet whose createdAt is `levels` lists deep (the packet itself nests two more) and whose
// text is `text`.
const sttPacket = (levels: number, text = 'hi') =>
  `2${NS},["stt",{"id":"a","text":${JSON.stringify(text)},"createdAt":${levels ? nested(levels) : 1}}]`

function decoder() {
  const { Decoder: Bounded } = boundedParser('[mic]')
  const d = new Bounded()
  const decoded: Packet[] = []
  d.on('decoded', (p: Packet) => decoded.push(p))
  return { d, decoded }
}

afterEach(() => vi.restoreAllMocks())

describe('packet bounds', () => {
  it.each([
    ['nested 33 deep', sttPacket(31), 'nested deeper than 32'],
    ['nested 1,000,000 deep (2 MB)', sttPacket(999_998), `${sttPacket(999_998).length} UTF-16 units, more than 131072`],
    ['of 131,073 UTF-16 units', null, '131073 UTF-16 units, more than 131072'],
  ])('a packet %s is refused with a console line, without JSON.parse, and the decoder goes on', (_name, given, why) => {
    const packet = given ?? sttPacket(0, 'x'.repeat(131_073 - sttPacket(0, '').length))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const parse = vi.spyOn(JSON, 'parse')
    const { d, decoded } = decoder()
    expect(() => d.add(packet)).not.toThrow()
    expect(parse).not.toHaveBeenCalled()
    expect(decoded).toEqual([])
    expect(warn).toHaveBeenCalledOnce()
    expect(warn.mock.calls[0][0]).toBe('[mic]')
    expect(warn.mock.calls[0][1]).toMatch(new RegExp(`^Socket\\.IO packet refused before parsing \\(${why}\\): 2/api/v1/translate,`))
    d.add(sttPacket(0))
    expect(decoded).toEqual([{ type: PacketType.EVENT, nsp: NS, data: ['stt', { id: 'a', text: 'hi', createdAt: 1 }] }])
  })

  it('packets at the bounds decode as the stock decoder has them; brackets and quotes in texts do not count', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const atSize = sttPacket(0, 'x'.repeat(131_072 - sttPacket(0, '').length))
    const packets = [
      sttPacket(30), // 32 deep
      atSize,
      sttPacket(2, '[[[[{{{{"\\'.repeat(1000)), // a text full of brackets, escaped quotes and backslashes
      `0${NS},{"sid":"abc"}`,
      `4${NS},{"message":"refused","data":{"code":1}}`,
      `1${NS},`,
    ]
    expect(atSize.length).toBe(131_072)
    const { d, decoded } = decoder()
    const stock = new Decoder()
    const expected: Packet[] = []
    stock.on('decoded', (p: Packet) => expected.push(p))
    for (const p of packets) {
      d.add(p)
      stock.add(p)
    }
    expect(decoded).toHaveLength(packets.length)
    expect(decoded).toEqual(expected)
    expect(warn).not.toHaveBeenCalled()
  })

  it('a refused binary packet takes its attachments with it; an accepted one is rebuilt', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const { d, decoded } = decoder()
    d.add(`52-${NS},["stt",${nested(40)},{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]`)
    d.add(new Uint8Array([1]).buffer)
    d.add(new Uint8Array([2]).buffer)
    d.add(`51-${NS},["stt",{"_placeholder":true,"num":0}]`)
    const audio = new Uint8Array([3, 4]).buffer
    d.add(audio)
    expect(decoded).toEqual([{ type: PacketType.EVENT, nsp: NS, data: ['stt', audio] }])
  })
})
