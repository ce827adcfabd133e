// Time to land one more line in the subtitle page with many lines present, and the page's memory. The
// test document has no layout nor ResizeObserver, so the list draws every block: this is the Vue side's cost.
import { it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { setFlagsFromString } from 'node:v8'
import { runInNewContext } from 'node:vm'
import { fake } from '../tests/fakeBridge'
import { i18n } from '../src/i18n'
import Index from '../src/subtitle/SubtitlePage.vue'

setFlagsFromString('--expose-gc')
const gc = runInNewContext('gc') as () => void

const SAMPLES = 200
const out = (text: string) => process.stdout.write(`${text}\n`)

function event(i: number, text = `第 ${i} 句：我们今天讨论下一季度的预算和招聘计划`) {
  return {
    sourceType: i % 2 ? 'mic' : 'system',
    message: { id: `line-${i}`, message: text, source: 'zh', target: 'en', isFinish: true, time: i,
      translatedText: `Sentence ${i}: today we discuss the budget and hiring plan for next quarter`, createdAt: i, updatedAt: i },
  }
}

async function landed(payload: unknown): Promise<number> {
  const start = performance.now()
  fake.fire('subtitle_message', payload)
  await nextTick()
  return performance.now() - start
}

function summary(times: number[]): string {
  const s = [...times].sort((a, b) => a - b)
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))].toFixed(3)
  return `median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${s[s.length - 1].toFixed(3)} ms`
}

async function openWith(count: number) {
  const w = mount(Index, { global: { plugins: [i18n] }, attachTo: document.body })
  for (let i = 0; i < 10; i++) await nextTick()
  for (let i = 0; i < count; i++) {
    fake.fire('subtitle_message', event(i))
    if (i % 500 === 499) await nextTick()
  }
  await nextTick()
  return w
}

const heap = () => {
  gc()
  gc()
  return process.memoryUsage().heapUsed
}

it('subtitle list', async () => {
  fake.reset()
  fake.label = 'subtitle'
  for (const m of ['log', 'warn', 'error'] as const) console[m] = () => undefined
  out(`subtitle list benchmark (jsdom, Vue render flush included; ${SAMPLES} samples each)`)
  for (const count of [100, 1000, 5000]) {
    const w = await openWith(count)
    // Warm up the paths once.
    for (let i = 0; i < 20; i++) await landed(event(100_000 + i))
    const added: number[] = []
    for (let i = 0; i < SAMPLES; i++) added.push(await landed(event(count + 200_000 + i)))
    const replaced: number[] = []
    for (let i = 0; i < SAMPLES; i++) replaced.push(await landed(event(Math.floor(count / 2), `更新中的句子 ${i}`)))
    out(`  ${String(count).padStart(5)} lines: new line ${summary(added)}`)
    out(`  ${String(count).padStart(5)} lines: line replaced in place ${summary(replaced)}`)
    w.unmount()
    document.body.innerHTML = ''
  }
  const empty = mount(Index, { global: { plugins: [i18n] }, attachTo: document.body })
  for (let i = 0; i < 10; i++) await nextTick()
  const before = heap()
  empty.unmount()
  document.body.innerHTML = ''
  const w = await openWith(5000)
  const after = heap()
  const text = JSON.stringify(event(1).message).length
  out(`  memory at 5000 lines: ${((after - before) / 1048576).toFixed(1)} MiB above an empty page ` +
    `(${Math.round((after - before) / 5000)} bytes a line, DOM included; one line's record is ${text} characters of JSON)`)
  w.unmount()
})
