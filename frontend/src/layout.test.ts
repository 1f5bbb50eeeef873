// @vitest-environment node
// The source layout's rules: features are folders that depend on each other one way only, and
// none of them reaches into the main window's shell, which is what wires them together.
import { dirname, normalize } from 'node:path'
import { describe, expect, it } from 'vitest'

const sources = import.meta.glob(['/src/**/*.{ts,vue}', '!/src/**/*.test.ts'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>

const IMPORT = /(?:import|export)\s[^'"]*?from\s+'([^']+)'|import\('([^']+)'\)/g

/** Each module and the modules of this tree it imports. */
function importGraph(files: Record<string, string>): Map<string, string[]> {
  const known = new Set(Object.keys(files))
  const resolve = (from: string, specifier: string): string | undefined => {
    const base = specifier.startsWith('@/') ? `/src/${specifier.slice(2)}` : specifier.startsWith('.') ? normalize(`${dirname(from)}/${specifier}`) : undefined
    if (base === undefined) return undefined
    return [base, `${base}.ts`, `${base}/index.ts`].find((c) => known.has(c))
  }
  const graph = new Map<string, string[]>()
  for (const [file, text] of Object.entries(files)) {
    const targets = [...text.matchAll(IMPORT)].flatMap((m) => resolve(file, (m[1] ?? m[2])!) ?? [])
    graph.set(file, [...new Set(targets)])
  }
  return graph
}

/** The cycles found by walking the graph from each node; each is listed from where it closed. */
function cycles(graph: Map<string, readonly string[]>): string[][] {
  const found: string[][] = []
  const done = new Set<string>()
  const walk = (node: string, path: string[]) => {
    if (path.includes(node)) return void found.push([...path.slice(path.indexOf(node)), node])
    if (done.has(node)) return
    for (const next of graph.get(node) ?? []) walk(next, [...path, node])
    done.add(node)
  }
  for (const node of graph.keys()) walk(node, [])
  return found
}

const featureOf = (file: string) => /^\/src\/features\/([^/]+)\//.exec(file)?.[1]

function featureGraph(graph: Map<string, string[]>): Map<string, string[]> {
  const out = new Map<string, Set<string>>()
  for (const [file, targets] of graph) {
    const from = featureOf(file)
    if (!from) continue
    for (const to of targets.map(featureOf)) {
      if (to && to !== from) out.set(from, (out.get(from) ?? new Set()).add(to))
    }
  }
  return new Map([...out].map(([k, v]) => [k, [...v]]))
}

describe('source layout', () => {
  it('finds a cycle when there is one, between modules or between feature folders', () => {
    const files = {
      '/src/features/a/store/a.ts': "import { b } from '@/features/b/store/b'",
      '/src/features/b/store/b.ts': "import { c } from '../model/c'",
      '/src/features/b/model/c.ts': "export { a } from '@/features/a/model/d'",
      '/src/features/a/model/d.ts': '',
    }
    expect(cycles(importGraph(files))).toEqual([])
    expect(cycles(featureGraph(importGraph(files)))).toEqual([['a', 'b', 'a']])
    const looped = { ...files, '/src/features/a/model/d.ts': "import('@/features/a/store/a')" }
    expect(cycles(importGraph(looped))).toHaveLength(1)
  })

  it('has no import cycle, between modules or between feature folders', () => {
    const graph = importGraph(sources)
    expect(graph.size).toBeGreaterThan(40)
    expect(cycles(graph)).toEqual([])
    expect(cycles(featureGraph(graph))).toEqual([])
  })

  it('keeps the features out of the main window shell, which registers them', () => {
    const reaching = [...importGraph(sources)].flatMap(([file, targets]) =>
      featureOf(file) ? targets.filter((t) => t.startsWith('/src/main/')).map((t) => `${file} -> ${t}`) : [],
    )
    expect(reaching).toEqual([])
  })
})
