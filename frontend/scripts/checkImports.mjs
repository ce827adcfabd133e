// Fails when the modules under src/ import one another in a cycle, or when a layer imports what it must
// not. Type-only and lazy imports count: the rules are about which way the layers depend, not only about
// what runs first.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

const IMPORT = /\b(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?['"]([^'"]+)['"]|\bimport\(\s*['"]([^'"]+)['"]\s*\)/g
const SCRIPT = /<script\b[^>]*>([\s\S]*?)<\/script>/g
const EXTENSIONS = ['', '.ts', '.vue', '/index.ts']

function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sourceFiles(path)
    return /\.(ts|vue)$/.test(name) && !name.endsWith('.d.ts') ? [path] : []
  })
}

function code(file) {
  const text = readFileSync(file, 'utf8')
  if (!file.endsWith('.vue')) return text
  return [...text.matchAll(SCRIPT)].map((m) => m[1]).join('\n')
}

function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"\\])\/\/.*$/gm, '$1')
}

function resolveImport(from, specifier) {
  if (!specifier.startsWith('.')) return undefined
  const base = resolve(dirname(from), specifier)
  for (const extension of EXTENSIONS) {
    const candidate = base + extension
    if (existsSync(candidate) && statSync(candidate).isFile() && /\.(ts|vue)$/.test(candidate)) return candidate
  }
  return undefined
}

export function importGraph(root) {
  const graph = new Map()
  for (const file of sourceFiles(root)) {
    const targets = new Set()
    for (const match of withoutComments(code(file)).matchAll(IMPORT)) {
      const target = resolveImport(file, match[1] ?? match[2])
      if (target) targets.add(target)
    }
    graph.set(file, [...targets])
  }
  return graph
}

// Every elementary cycle is not needed: one per strongly connected group is enough to name the fault.
export function findCycles(graph) {
  const cycles = []
  const state = new Map()
  const stack = []
  function visit(node) {
    state.set(node, 'open')
    stack.push(node)
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') cycles.push([...stack.slice(stack.indexOf(next)), next])
      else if (!state.has(next)) visit(next)
    }
    stack.pop()
    state.set(node, 'done')
  }
  for (const node of graph.keys()) if (!state.has(node)) visit(node)
  return cycles
}

// Folder (or file) under src/ → what its modules may import from src/.
export const LAYER_RULES = {
  // Transport and endpoints: the page's stores, router, texts and views reach it through hooks.
  'api/': ['api/', 'bridge/', 'types.ts', 'shape.ts'],
  'bridge/': ['bridge/'],
  'types.ts': [],
  'storageKeys.ts': [],
  'shape.ts': ['textLimit.ts'],
  'textLimit.ts': [],
}

export function layerViolations(root, graph, rules = LAYER_RULES) {
  const found = []
  for (const [file, targets] of graph) {
    const from = relative(root, file).split(sep).join('/')
    const layer = Object.keys(rules).find((prefix) => from.startsWith(prefix))
    if (layer === undefined) continue
    for (const target of targets) {
      const to = relative(root, target).split(sep).join('/')
      if (!rules[layer].some((allowed) => to.startsWith(allowed))) found.push([from, to])
    }
  }
  return found
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'src'))
  const graph = importGraph(root)
  const cycles = findCycles(graph)
  for (const cycle of cycles) console.error('Import cycle: ' + cycle.map((f) => relative(root, f)).join(' -> '))
  const violations = layerViolations(root, graph)
  for (const [from, to] of violations) console.error(`Layer rule broken: ${from} imports ${to}`)
  if (cycles.length > 0 || violations.length > 0) process.exit(1)
  console.log('Imports under src/ point one way')
}
