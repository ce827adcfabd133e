import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import SubtitleList from '../src/subtitle/SubtitleList.vue'
import { clearLines, createLines, lineKeys, upsertLine, type LineRecord, type SubtitleLines } from '../src/subtitle/lines'
import { blockRange } from '../src/subtitle/listWindow'

const flush = async () => {
  for (let i = 0; i < 5; i++) await nextTick()
}

function record(id: string): LineRecord {
  return { id, message: id, source: 'zh', target: 'en', isFinish: true, time: 0, translatedText: id, createdAt: 0,
    updatedAt: 0, channel: 'mic' }
}

// A list box of 300 px showing content of 1000 px; scrolling moves scrollTop as a browser would.
function geometry(el: HTMLElement) {
  let top = 700
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 300 })
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => 1000 })
  Object.defineProperty(el, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) })
  const scrollTo = vi.fn((options: ScrollToOptions) => {
    top = Math.min(700, options.top ?? top)
  })
  ;(el as unknown as { scrollTo: typeof scrollTo }).scrollTo = scrollTo
  return {
    scrollTo,
    async scrollBy(delta: number) {
      top = Math.max(0, Math.min(700, top + delta))
      el.dispatchEvent(new Event('scroll'))
      await flush()
    },
  }
}

type ListApi = { scrollToBottom(): Promise<void>; autoScroll: boolean }

let wrapper: VueWrapper | null = null
let lines: SubtitleLines

// The list scrolls to the bottom once as it mounts; the counts below start after that.
async function open(locked = false) {
  lines = createLines()
  upsertLine(lines, record('first'))
  wrapper = mount(SubtitleList, { props: { locked, data: lines, fontSize: 16 }, attachTo: document.body })
  const el = wrapper.element as HTMLElement
  const view = geometry(el)
  await flush()
  expect(view.scrollTo).toHaveBeenCalledTimes(1)
  view.scrollTo.mockClear()
  return { w: wrapper, el, view, api: wrapper.vm as unknown as ListApi }
}

async function addLine(api: ListApi, id: string) {
  upsertLine(lines, record(id))
  await api.scrollToBottom()
  await flush()
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

describe('following new lines', () => {
  it('follows at the bottom, stops after an upward wheel turn, follows again once back at the bottom', async () => {
    const { el, view, api } = await open()
    await addLine(api, 'a')
    expect(view.scrollTo).toHaveBeenLastCalledWith({ top: 1000, behavior: 'smooth' })
    el.dispatchEvent(new WheelEvent('wheel', { deltaY: 40 }))
    await addLine(api, 'b')
    expect(view.scrollTo).toHaveBeenCalledTimes(2)
    el.dispatchEvent(new WheelEvent('wheel', { deltaY: -40 }))
    await view.scrollBy(-200)
    await addLine(api, 'c')
    expect(view.scrollTo).toHaveBeenCalledTimes(2)
    // Scrolling down but not to the end keeps the list where the reader is.
    await view.scrollBy(100)
    await addLine(api, 'd')
    expect(view.scrollTo).toHaveBeenCalledTimes(2)
    // Within a pixel of the end counts as the bottom.
    await view.scrollBy(99)
    await addLine(api, 'e')
    expect(view.scrollTo).toHaveBeenCalledTimes(3)
    expect((el.querySelectorAll('.subtitle-row'))).toHaveLength(6)
  })

  it('an emptied list follows the next lines again', async () => {
    const { el, view, api } = await open()
    el.dispatchEvent(new WheelEvent('wheel', { deltaY: -40 }))
    await view.scrollBy(-200)
    expect(api.autoScroll).toBe(false)
    clearLines(lines)
    await flush()
    await addLine(api, 'a')
    expect(view.scrollTo).toHaveBeenCalledTimes(1)
  })

  it.each([
    [21, false],
    [20, true],
    [-60, true],
  ])('a touch that ends %i px below its start leaves following %s', async (moved, follows) => {
    const { el, view, api } = await open()
    const touch = (type: string, y: number) => {
      const event = new Event(type) as Event & { touches: { clientY: number }[]; changedTouches: { clientY: number }[] }
      event.touches = type === 'touchstart' ? [{ clientY: y }] : []
      event.changedTouches = [{ clientY: y }]
      el.dispatchEvent(event)
    }
    touch('touchstart', 100)
    touch('touchend', 100 + moved)
    await addLine(api, 'a')
    expect(view.scrollTo).toHaveBeenCalledTimes(follows ? 1 : 0)
  })

  it('while locked the wheel is swallowed and does not stop following', async () => {
    const { el, view, api, w } = await open(true)
    expect(w.classes()).toContain('locked')
    const wheel = new WheelEvent('wheel', { deltaY: -40, cancelable: true })
    el.dispatchEvent(wheel)
    expect(wheel.defaultPrevented).toBe(true)
    await addLine(api, 'a')
    expect(view.scrollTo).toHaveBeenCalledTimes(1)
  })

  it('a replaced line patches its own row and leaves the others untouched', async () => {
    const { el, api } = await open()
    for (const id of ['a', 'b', 'c']) await addLine(api, id)
    const before = [...el.querySelectorAll('.subtitle-row')]
    upsertLine(lines, { ...record('b'), message: 'changed' })
    await flush()
    const after = [...el.querySelectorAll('.subtitle-row')]
    expect(after).toEqual(before)
    expect(after[2].querySelector('.subtitle-text')?.textContent).toBe('changed')
    expect(after.map((row) => row.getAttribute('data-id'))).toEqual(['mic:first', 'mic:a', 'mic:b', 'mic:c'])
  })
})

describe('keys', () => {
  const press = (key: string, over: KeyboardEventInit = {}, target: Element = document.body) =>
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...over }))

  // From the end of the list (700 of 0 to 700, a view of 300 px): a page is the view less 40 px, an arrow 40 px.
  it('the usual keys scroll the list; a key up stops following, End follows again', async () => {
    const { el, api } = await open()
    const steps: [string, KeyboardEventInit, number, boolean][] = [
      ['PageUp', {}, 440, false],
      ['ArrowUp', {}, 400, false],
      ['ArrowDown', {}, 440, false],
      ['Home', {}, 0, false],
      [' ', {}, 260, false],
      ['PageDown', {}, 520, false],
      [' ', { shiftKey: true }, 260, false],
      ['End', {}, 700, true],
    ]
    for (const [key, over, top, follows] of steps) {
      press(key, over)
      el.dispatchEvent(new Event('scroll'))
      await flush()
      expect([key, el.scrollTop, api.autoScroll]).toEqual([key, top, follows])
    }
  })

  it.each([
    ['while pinned', true, () => document.body, 'PageUp'],
    ['in a dialog', false, () => dialogButton(), 'PageUp'],
    ['in a text field', false, () => document.body.appendChild(document.createElement('input')), 'ArrowUp'],
    ['a space on a button', false, () => document.body.appendChild(document.createElement('button')), ' '],
    ['with Ctrl held', false, () => document.body, 'Home'],
  ])('%s the key is not the list\'s', async (_what, locked, target, key) => {
    const { el, api } = await open(locked)
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ctrlKey: _what === 'with Ctrl held' })
    target().dispatchEvent(event)
    await flush()
    expect([el.scrollTop, api.autoScroll, event.defaultPrevented]).toEqual([700, true, false])
  })
})

function dialogButton(): HTMLButtonElement {
  const dialog = document.body.appendChild(document.createElement('div'))
  dialog.setAttribute('aria-modal', 'true')
  return dialog.appendChild(document.createElement('button'))
}

describe('a very long session', () => {
  it('100,000 lines keep the newest 5,000 at most, dropping whole blocks of the oldest', () => {
    const long = createLines()
    for (let i = 0; i < 100000; i++) upsertLine(long, record(`l${i}`))
    const keys = lineKeys(long)
    expect(keys.length).toBeLessThanOrEqual(5000)
    expect(keys.length).toBeGreaterThan(5000 - 50)
    expect(keys.at(-1)).toBe('mic:l99999')
    // The map holds the lines of the blocks and no others.
    expect(long.dataMap.size).toBe(keys.length)
    expect([...long.dataMap.keys()]).toEqual(keys)
    expect(long.dataMap.has(`mic:l${100000 - keys.length - 1}`)).toBe(false)
  }, 60_000) // a hundred thousand lines take a while on a loaded machine

  it('dropping the oldest block leaves the rows of the others in place', async () => {
    const { el, api } = await open()
    for (let i = 1; i < 5000; i++) upsertLine(lines, record(`l${i}`))
    await flush()
    const kept = el.querySelector('[data-id="mic:l4999"]')
    const second = el.querySelector('[data-id="mic:l50"]')
    await addLine(api, 'over')
    expect(el.querySelector('[data-id="mic:first"]')).toBeNull()
    expect(el.querySelector('[data-id="mic:l4999"]')).toBe(kept)
    expect(el.querySelector('[data-id="mic:l50"]')).toBe(second)
    expect(el.querySelectorAll('.subtitle-row')).toHaveLength(lineKeys(lines).length)
  }, 60000) // 5,000 rows are slow to draw in the test's document
})

describe('drawing the blocks near the view', () => {
  // Five blocks of 100 px with 10 px between them: tops at 0, 110, 220, 330, 440; the content is 540 px.
  const five = [100, 100, 100, 100, 100]
  // A block many views tall in the middle: tops at 0, 110, 1120; the content is 1220 px.
  const tall = [100, 1000, 100]
  it.each([
    ['the view at the top', five, 0, 100, 0, {}, { first: 0, end: 1, before: 0, after: 430 }],
    ['the view in the middle, a margin of 10', five, 230, 50, 10, {}, { first: 2, end: 3, before: 210, after: 210 }],
    ['a margin reaching into the neighbours', five, 230, 50, 120, {}, { first: 1, end: 4, before: 100, after: 100 }],
    ['the view at the end', five, 440, 100, 0, {}, { first: 4, end: 5, before: 430, after: 0 }],
    ['past the end of shrunk content', five, 900, 100, 0, {}, { first: 4, end: 5, before: 430, after: 0 }],
    ['on the way to the end', five, 0, 100, 0, { toEnd: true }, { first: 0, end: 5, before: 0, after: 0 }],
    // Neither end of the view or its margin lies in the block that fills it.
    ['a view inside a block taller than the margin', tall, 500, 50, 10, {}, { first: 1, end: 2, before: 100, after: 100 }],
    ['a block kept far below the view', five, 0, 100, 0, { keep: 3 }, { first: 0, end: 4, before: 0, after: 100 }],
    ['a block kept far above the view', five, 440, 100, 0, { keep: 1 }, { first: 1, end: 5, before: 100, after: 0 }],
  ])('%s', (_what, heights, top, view, margin, draw, expected) => {
    const r = blockRange(heights, 10, top, view, margin, draw)
    expect(r).toEqual(expected)
    // The spacers and the drawn blocks, with one gap between each two children, make up the content.
    const children = [r.before > 0 ? r.before : null, ...heights.slice(r.first, r.end), r.after > 0 ? r.after : null]
      .filter((h) => h !== null) as number[]
    const content = heights.reduce((a, b) => a + b, 0) + (heights.length - 1) * 10
    expect(children.reduce((a, b) => a + b, 0) + (children.length - 1) * 10).toBe(content)
  })

  it('an empty list draws nothing', () => {
    expect(blockRange([], 10, 0, 300, 300)).toEqual({ first: 0, end: 0, before: 0, after: 0 })
  })
})
