// @vitest-environment node
import { describe, expect, it } from 'vitest'
import {
  AnalysisCache,
  ancestorKey,
  crumbs,
  entryOnTheWay,
  foldCrumbs,
  openInTrail,
  pruneTrail,
  sortEntries,
  startTrail,
  stepTrail,
  type AnalysisEntry,
  type AnalysisResult,
  ANALYSIS_ENTRY_LIMIT,
  unlistedChildren,
} from './analysis-model'

const entry = (path: string, bytes: number, fileCount = 1, isDirectory = true, modifiedAtMs: number | null = 0): AnalysisEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  entryKey: null,
  bytes,
  fileCount,
  isDirectory,
  modifiedAtMs,
})

const result = (root: string, entries: AnalysisEntry[] = [], scanId = 1): AnalysisResult => ({
  scanId,
  root,
  rootKey: null,
  scannedAtMs: 0,
  totalBytes: entries.reduce((s, e) => s + e.bytes, 0),
  skippedCount: 0,
  childCount: entries.length,
  fileCount: entries.reduce((s, e) => s + e.fileCount, 0),
  entries,
})

describe('analysis cache', () => {
  it('evicts the least recently shown root, not the first analysed', () => {
    const cache = new AnalysisCache(80)
    for (let i = 0; i < 80; i++) cache.put(result(`/r${i}`))
    expect(cache.get('/r0')).toBeDefined()
    cache.put(result('/r80'))
    expect(cache.size).toBe(80)
    expect(cache.peek('/r0')).toBeDefined()
    expect(cache.peek('/r1')).toBeUndefined()
  })

  it('finds a root however its path is written and drops a root with everything inside it', () => {
    const cache = new AnalysisCache()
    for (const root of ['/home', '/home/ada', '/home/ada/Videos', '/home/adam']) cache.put(result(root))
    expect(cache.get('/home/ada/')).toBeDefined()
    cache.dropTree('/home/ada')
    expect(['/home', '/home/ada', '/home/ada/Videos', '/home/adam'].map((r) => cache.peek(r) !== undefined)).toEqual([
      true,
      false,
      false,
      true,
    ])
  })

  it('takes a deletion off the result it was made from and forgets the other results it touched', () => {
    const cache = new AnalysisCache()
    cache.put(result('/', [entry('/home', 1000, 40), entry('/etc', 50, 9)], 1))
    cache.put(result('/home', [entry('/home/ada', 900, 30), entry('/home/bob', 100, 10)], 2))
    cache.put(result('/home/ada', [entry('/home/ada/Videos', 600, 3), entry('/home/ada/notes', 300, 27, false)], 3))
    cache.put(result('/home/ada/Videos', [entry('/home/ada/Videos/x.mkv', 600, 3, false)], 4))
    cache.put(result('/etc', [entry('/etc/hosts', 50, 1, false)], 5))

    cache.applyDeletion({ removedPath: '/home/ada/Videos', entryKey: null, releasedBytes: 600, removedFileCount: 3 }, 3)

    expect(cache.peek('/home/ada')).toMatchObject({
      totalBytes: 300,
      childCount: 1,
      fileCount: 27,
      entries: [entry('/home/ada/notes', 300, 27, false)],
    })
    // The back end ended the results above and inside the removed folder: they are asked for again.
    for (const ended of ['/', '/home', '/home/ada/Videos']) expect(cache.peek(ended), ended).toBeUndefined()
    expect(cache.peek('/etc')?.totalBytes).toBe(50)

    cache.dropScan(5)
    expect(cache.peek('/etc')).toBeUndefined()
    expect(cache.size).toBe(1)
  })

  it('removes only the deleted entry of two shown with the same text', () => {
    const cache = new AnalysisCache()
    const bad = { ...entry('/r/p\uFFFD', 10), entryKey: '/r/p%FF' }
    const good = { ...entry('/r/p\uFFFD', 500), entryKey: '/r/p\uFFFD' }
    cache.put(result('/r', [good, bad]))
    cache.applyDeletion({ removedPath: '/r/p\uFFFD', entryKey: '/r/p%FF', releasedBytes: 10, removedFileCount: 1 }, 1)
    expect(cache.peek('/r')).toMatchObject({ totalBytes: 500, childCount: 1, entries: [good] })
  })

  it('never lets a deletion larger than what was counted go below zero', () => {
    const cache = new AnalysisCache()
    cache.put(result('/d', [entry('/d/a', 10, 1)]))
    cache.applyDeletion({ removedPath: '/d/a/b', entryKey: null, releasedBytes: 99, removedFileCount: 5 }, 1)
    expect(cache.peek('/d')).toMatchObject({ totalBytes: 0, childCount: 1, fileCount: 0, entries: [entry('/d/a', 0, 0)] })
  })
})

describe('children not listed', () => {
  it('are counted from the whole folder and told by what they hold, and not at all when every child is listed', () => {
    const full = Array.from({ length: ANALYSIS_ENTRY_LIMIT }, (_, i) => entry(`/r/${i}`, 1000 - i))
    const listed = full.reduce((s, e) => s + e.bytes, 0)
    const cases: Array<[string, AnalysisResult, { count: number; bytes: number }]> = [
      ['a full listing of a larger folder', { ...result('/r', full), childCount: 85, totalBytes: listed + 300 }, { count: 5, bytes: 300 }],
      ['smaller children that hold nothing', { ...result('/r', full), childCount: 81 }, { count: 1, bytes: 0 }],
      ['a full listing that is the whole folder', { ...result('/r', full), totalBytes: listed + 300 }, { count: 0, bytes: 0 }],
      ['a total below the listed sum', { ...result('/r', full), childCount: 90, totalBytes: 5 }, { count: 10, bytes: 0 }],
    ]
    for (const [name, shown, unlisted] of cases) expect(unlistedChildren(shown), name).toEqual(unlisted)
  })
})

describe('folder trail', () => {
  it('walks back and forward, and opening a folder drops the forward part', () => {
    let trail = openInTrail(openInTrail(startTrail('/r'), '/r/a'), '/r/a/b')
    trail = stepTrail(stepTrail(trail, -1), -1)
    expect(trail.index).toBe(0)
    expect(stepTrail(trail, -1).index).toBe(0)
    trail = openInTrail(stepTrail(trail, 1), '/r/a/c')
    expect(trail).toEqual({ paths: ['/r', '/r/a', '/r/a/c'], keys: [null, null, null], index: 2 })
  })

  it('leaves a deleted folder and shows the nearest folder before it', () => {
    const trail = { paths: ['/r', '/r/a', '/r/a/b', '/r/c'], keys: ['/r', '/r/a', '/r/a/b', '/r/c'], index: 2 }
    expect(pruneTrail(trail, '/r/a')).toEqual({ paths: ['/r', '/r/c'], keys: ['/r', '/r/c'], index: 0 })
    expect(pruneTrail({ ...trail, index: 3 }, '/r/a')).toEqual({ paths: ['/r', '/r/c'], keys: ['/r', '/r/c'], index: 1 })
  })

  it('names the folders from the analysis root down to the shown one', () => {
    expect(crumbs('/home/ada/', '/home/ada/Videos/raw')).toEqual([
      { name: '/home/ada/', path: '/home/ada/', key: null },
      { name: 'Videos', path: '/home/ada/Videos', key: null },
      { name: 'raw', path: '/home/ada/Videos/raw', key: null },
    ])
    expect(crumbs('/', '/etc').map((c) => c.path)).toEqual(['/', '/etc'])
    expect(crumbs('C:\\', 'C:\\Users\\Ada').map((c) => c.path)).toEqual(['C:\\', 'C:\\Users', 'C:\\Users\\Ada'])
  })
})

// The page reaches a folder above the shown one by a key cut from the shown folder's key, never by
// its text: "p\uFFFD" is shown for both "p\xff" (key "p%FF") and "p\uFFFD" itself.
describe('keys of the folders above the shown one', () => {
  it.each([
    ['/r/p%FF/inner', 0, '/r/p%FF/inner'],
    ['/r/p%FF/inner', 1, '/r/p%FF'],
    ['/r/p%FF/inner', 2, '/r'],
    ['/r/p%FF/inner', 3, '/'],
    ['/r/p%FF/inner', 4, null],
    ['/', 1, null],
    ['/r/100%25/a\\b', 1, '/r/100%25'],
    ['/r/', 1, '/'],
    ['relative', 1, null],
  ] as const)('%s, %i up: %s', (key, levels, expected) => {
    expect(ancestorKey(key, levels)).toBe(expected)
  })

  it('gives each breadcrumb the key of its own folder', () => {
    const shown = '/r/p\uFFFD/inner'
    expect(crumbs('/r', shown, '/r/p%FF/inner')).toEqual([
      { name: '/r', path: '/r', key: '/r' },
      { name: 'p\uFFFD', path: '/r/p\uFFFD', key: '/r/p%FF' },
      { name: 'inner', path: shown, key: '/r/p%FF/inner' },
    ])
    expect(crumbs('/', '/etc/x', '/etc/x').map((c) => c.key)).toEqual(['/', '/etc', '/etc/x'])
    // A backslash is part of a name here, not a separator.
    expect(crumbs('/r', '/r/a\\b', '/r/a\\b').map((c) => [c.path, c.key])).toEqual([
      ['/r', '/r'],
      ['/r/a\\b', '/r/a\\b'],
    ])
    expect(crumbs('/r', '/r', '/r')).toEqual([{ name: '/r', path: '/r', key: '/r' }])
  })

  it('keeps twins apart in the cache and finds neither by their shared text', () => {
    const cache = new AnalysisCache()
    cache.put({ ...result('/r/p\uFFFD', [entry('/r/p\uFFFD/s', 10)], 1), rootKey: '/r/p%FF' })
    cache.put({ ...result('/r/p\uFFFD', [entry('/r/p\uFFFD/l', 500)], 2), rootKey: '/r/p\uFFFD' })
    expect(cache.size).toBe(2)
    expect(cache.get('/r/p\uFFFD', '/r/p%FF')?.scanId).toBe(1)
    expect(cache.get('/r/p\uFFFD', '/r/p\uFFFD')?.scanId).toBe(2)
    expect(cache.get('/r/p\uFFFD')).toBeUndefined()
  })
})

// Going up puts the focus on the folder the user came out of: the listed folder that holds it.
describe('the folder on the way to the one shown before', () => {
  const keyed = (e: AnalysisEntry, key: string): AnalysisEntry => ({ ...e, entryKey: key })
  const listed = [
    entry('/r/a', 50),
    entry('/r/ab', 40),
    entry('/r/file', 30, 1, false),
    keyed(entry('/r/p\uFFFD', 20), '/r/p%FF'),
    keyed(entry('/r/p\uFFFD', 10), '/r/p\uFFFD'),
  ]
  it.each([
    ['the folder itself', '/r/ab', null, 1],
    ['a folder two levels down', '/r/a/x/y', null, 0],
    ['a file of that name is no way down', '/r/file', null, undefined],
    ['a folder not listed', '/r/gone', null, undefined],
    ['the shown folder itself', '/r', null, undefined],
    ['one of two twins, by its key', '/r/p\uFFFD/in', '/r/p\uFFFD/in', 4],
    ['the other twin, by its key', '/r/p\uFFFD/in', '/r/p%FF/in', 3],
  ] as const)('%s', (_, from, fromKey, index) => {
    expect(entryOnTheWay(listed, from, fromKey)).toBe(index === undefined ? undefined : listed[index])
  })
})

describe('a deletion among folders shown with the same text', () => {
  // Two folders show as "/r/p\uFFFD": one named with a byte that is not text (its key escapes it)
  // and one really named so. Deleting something of one must leave the other alone.
  const BAD = '/r/p%FF'
  const GOOD = '/r/p\uFFFD'
  const shown = '/r/p\uFFFD'
  const keyed = (e: AnalysisEntry, key: string): AnalysisEntry => ({ ...e, entryKey: key })
  const cases = [
    { name: 'the folder itself', removed: shown, key: BAD, released: 10, files: 2 },
    { name: 'a file inside it', removed: `${shown}/x`, key: `${BAD}/x`, released: 4, files: 1 },
  ]

  it.each(cases)('prunes the trail and the cache by key when $name goes', ({ removed, key, released, files }) => {
    const trail = { paths: ['/r', shown, `${shown}/s`], keys: ['/r', GOOD, `${GOOD}/s`], index: 2 }
    expect(pruneTrail(trail, removed, key)).toEqual(trail)
    if (removed === shown) expect(pruneTrail(trail, shown, GOOD)).toEqual({ paths: ['/r'], keys: ['/r'], index: 0 })

    const cache = new AnalysisCache()
    const root = { ...result('/r', [keyed(entry(shown, 10, 2), BAD), keyed(entry(shown, 500, 7), GOOD)]), rootKey: '/r' }
    const twin = { ...result(shown, [keyed(entry(`${shown}/s`, 500, 7), `${GOOD}/s`)], 2), rootKey: GOOD }
    const inside = { ...result(`${shown}/s`, [keyed(entry(`${shown}/s/t`, 500, 7), `${GOOD}/s/t`)], 3), rootKey: `${GOOD}/s` }
    for (const r of [root, twin, inside]) cache.put(r)
    cache.applyDeletion({ removedPath: removed, entryKey: key, releasedBytes: released, removedFileCount: files }, 1)

    expect(cache.peek(shown, GOOD)).toEqual(twin)
    expect(cache.peek(`${shown}/s`, `${GOOD}/s`)).toEqual(inside)
    const left = removed === shown ? [] : [keyed(entry(shown, 10 - released, 2 - files), BAD)]
    expect(cache.peek('/r', '/r')?.entries).toEqual([...left, keyed(entry(shown, 500, 7), GOOD)])
  })
})

describe('list order', () => {
  const entries = [entry('/r/file10', 5, 1, false, 300), entry('/r/file9', 5, 7, false, null), entry('/r/Alpha', 9, 2, true, 100)]

  it.each([
    ['name', 'ascending', ['Alpha', 'file9', 'file10']],
    ['bytes', 'descending', ['Alpha', 'file9', 'file10']],
    ['fileCount', 'descending', ['file9', 'Alpha', 'file10']],
    ['modifiedAtMs', 'descending', ['file10', 'Alpha', 'file9']],
    ['modifiedAtMs', 'ascending', ['Alpha', 'file10', 'file9']],
  ] as const)('by %s %s', (key, direction, names) => {
    expect(sortEntries(entries, key, direction).map((e) => e.name)).toEqual(names)
  })
})

describe('folded breadcrumbs', () => {
  const deep = (levels: number) => crumbs('/', '/' + Array.from({ length: levels }, (_, i) => `level-${i + 1}`).join('/'))

  it('keeps the root, the parent and the current folder in line and folds the middle', () => {
    const cases = [
      { levels: 0, lead: 1, folded: 0, tail: 0 },
      { levels: 3, lead: 4, folded: 0, tail: 0 },
      { levels: 4, lead: 1, folded: 2, tail: 2 },
      { levels: 30, lead: 1, folded: 28, tail: 2 },
    ]
    for (const c of cases) {
      const all = deep(c.levels)
      const parts = foldCrumbs(all)
      expect([parts.lead.length, parts.folded.length, parts.tail.length], `${c.levels} levels`).toEqual([c.lead, c.folded, c.tail])
      // Nothing is lost or repeated, and the order stays.
      expect([...parts.lead, ...parts.folded, ...parts.tail]).toEqual(all)
    }
    const thirty = foldCrumbs(deep(30))
    expect(thirty.tail.map((c) => c.name)).toEqual(['level-29', 'level-30'])
  })
})
