import { describe, expect, it } from 'vitest'
import type { DuplicateFileEntry, DuplicateFileGroup } from '@/shared/contract'
import { exhaustedGroups, mergeGroups, smartSelect, withoutRemoved } from './duplicates-model'

function entry(path: string, modifiedAtMs: number | null, deletePolicy: 'cleanable' | 'protected' = 'cleanable'): DuplicateFileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1)
  return { name, path, parentPath: path.slice(0, path.lastIndexOf('/')), bytes: 10, allocatedBytes: 4096, modifiedAtMs, deletePolicy, entryKey: `key:${path}` }
}
function group(hash: string, entries: DuplicateFileEntry[]): DuplicateFileGroup {
  return { id: hash.slice(0, 16), hash, kind: 'file', bytesPerFile: 10, fileCountPerEntry: 1, reclaimableBytes: 4096, entries }
}

describe('smart select', () => {
  const copies = group('h1', [entry('/data/photos/a10.jpg', 300), entry('/b/a2.jpg', 200), entry('/data/x.jpg', null)])
  it.each([
    ['shortestPath', '/b/a2.jpg'],
    ['shortestName', '/data/x.jpg'],
    ['oldestModified', '/b/a2.jpg'],
    ['newestModified', '/data/photos/a10.jpg'],
  ] as const)('keeps one copy by the rule %s', (rule, kept) => {
    const chosen = smartSelect([copies], rule)
    expect(chosen.has(`key:${kept}`)).toBe(false)
    expect(chosen.size).toBe(2)
  })

  it('keeps every protected copy and takes every cleanable one beside it', () => {
    const guarded = group('h2', [entry('/keep/a', 1, 'protected'), entry('/x/a', 2), entry('/y/a', 3)])
    expect([...smartSelect([guarded], 'shortestPath')].sort()).toEqual(['key:/x/a', 'key:/y/a'])
  })
})

describe('result upkeep', () => {
  it('merges pages by hash, spots exhausted groups and drops groups left with one copy', () => {
    const a = group('a', [entry('/1', 1), entry('/2', 1)])
    const b = group('b', [entry('/3', 1), entry('/4', 1), entry('/5', 1)])
    expect(mergeGroups([a], [a, b]).map((g) => g.hash)).toEqual(['a', 'b'])
    expect(exhaustedGroups([a, b], new Set(['key:/1', 'key:/2', 'key:/3']))).toBe(1)
    expect(withoutRemoved([a, b], ['key:/1', 'key:/3']).map((g) => [g.hash, g.entries.length])).toEqual([['b', 2]])
  })

  it('tells copies shown alike apart by their keys', () => {
    const shown = '/t/twin-\uFFFD'
    const twins = group('t', [
      entry('/t/keep', 1),
      { ...entry(shown, 2), entryKey: '/t/twin-%FE' },
      { ...entry(shown, 3), entryKey: '/t/twin-%FF' },
    ])
    expect([...smartSelect([twins], 'oldestModified')].sort()).toEqual(['/t/twin-%FE', '/t/twin-%FF'])
    expect(withoutRemoved([twins], ['/t/twin-%FE'])[0]?.entries.map((e) => e.entryKey)).toEqual(['key:/t/keep', '/t/twin-%FF'])
  })
})
