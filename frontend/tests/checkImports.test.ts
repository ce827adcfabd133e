import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { findCycles, importGraph, layerViolations } from '../scripts/checkImports.mjs'

const roots: string[] = []

function tree(files: Record<string, string>): string {
  const root = mkdtempSync(join(tmpdir(), 'cycles-'))
  roots.push(root)
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(root, name, '..'), { recursive: true })
    writeFileSync(join(root, name), text)
  }
  return root
}

function cyclesIn(files: Record<string, string>): string[][] {
  const dir = tree(files)
  return findCycles(importGraph(dir)).map((cycle) => cycle.map((file) => relative(dir, file)))
}

afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true })
})

describe('import cycle check', () => {
  it('finds cycles through every kind of import, .vue scripts and folder indexes included', () => {
    const cases: Record<string, string>[] = [
      { 'a.ts': "import { b } from './b'", 'b.ts': "import { a } from './a'" },
      { 'a.ts': "import type { B } from './b'", 'b.ts': "export * from './a'" },
      { 'a.ts': "const v = () => import('./V.vue')", 'V.vue': "<script setup lang=\"ts\">\nimport './a'\n</script>" },
      { 'x/a.ts': "import {\n  one,\n  type Two,\n} from '../y'", 'y/index.ts': "export { a } from '../x/a'" },
    ]
    for (const files of cases) expect(cyclesIn(files), JSON.stringify(files)).toHaveLength(1)
  })

  it('passes a graph that only points one way, and ignores packages and commented-out imports', () => {
    expect(
      cyclesIn({
        'a.ts': "import { b } from './b'\nimport { ref } from 'vue'",
        'b.ts': "import { c } from './c'\n// import { a } from './a'\n/* import './a' */",
        'c.ts': "import type { A } from 'a'",
      }),
    ).toEqual([])
  })

  it('names the modules of the cycle in order', () => {
    expect(
      cyclesIn({ 'a.ts': "import './b'", 'b.ts': "import './c'", 'c.ts': "import './b'" }),
    ).toEqual([['b.ts', 'c.ts', 'b.ts']])
  })
})

describe('layer rules', () => {
  it('names each import a layer may not make, and only those', () => {
    const dir = tree({
      'api/request.ts': "import { invoke } from '../bridge'\nimport type { X } from '../types'\nimport './endpoints'",
      'api/endpoints.ts': "import { useStore } from '../stores/user'\nimport { t } from '../i18n/index'",
      'bridge/index.ts': "export {}",
      'types.ts': "export type X = 1",
      'stores/user.ts': "import '../api/endpoints'",
      'i18n/index.ts': "export const t = 1",
    })
    const rules = { 'api/': ['api/', 'bridge/', 'types.ts'] }
    expect(layerViolations(dir, importGraph(dir), rules).sort()).toEqual([
      ['api/endpoints.ts', 'i18n/index.ts'],
      ['api/endpoints.ts', 'stores/user.ts'],
    ])
  })
})
