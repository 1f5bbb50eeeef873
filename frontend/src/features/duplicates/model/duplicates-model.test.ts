// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { DuplicateFileEntry, DuplicateFileGroup, DuplicateFileScanResult } from '@/shared/contract'
import {
  acceptBatch,
  afterDeletion,
  canTick,
  duplicateLocations,
  freshStream,
  groupCategoryCounts,
  groupDisplayNames,
  groupReclaimableBytes,
  mergeGroups,
  resultCategoryCounts,
  smartSelect,
  toggleGroupSelection,
} from './duplicates-model'

function entry(
  path: string,
  modifiedAtMs: number | null = 1,
  deletePolicy: 'cleanable' | 'protected' = 'cleanable',
  allocatedBytes = 4096,
): DuplicateFileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1)
  return { name, path, parentPath: path.slice(0, path.lastIndexOf('/')), bytes: 10, allocatedBytes, modifiedAtMs, deletePolicy, entryKey: `key:${path}` }
}
function group(hash: string, entries: DuplicateFileEntry[], kind: 'file' | 'directory' = 'file'): DuplicateFileGroup {
  const g: DuplicateFileGroup = { id: hash.slice(0, 16), hash, kind, bytesPerFile: 10, fileCountPerEntry: kind === 'file' ? 1 : 3, reclaimableBytes: 0, entries }
  return { ...g, reclaimableBytes: groupReclaimableBytes(g) }
}
const keys = (set: ReadonlySet<string>) => [...set].sort()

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

  it('orders texts naturally and puts copies without a time last', () => {
    // Names of one length: "a9b" comes before "a10" by the number's value, not by its characters.
    const named = group('n', [entry('/d/a10.bin', 1), entry('/d/a9b.bin', 1)])
    expect(keys(smartSelect([named], 'shortestName'))).toEqual(['key:/d/a10.bin'])
    const timeless = group('t', [entry('/d/p', null), entry('/d/q', 5)])
    expect(keys(smartSelect([timeless], 'newestModified'))).toEqual(['key:/d/p'])
    expect(keys(smartSelect([timeless], 'oldestModified'))).toEqual(['key:/d/p'])
  })

  it('keeps every protected copy and takes every cleanable one beside it', () => {
    const guarded = group('h2', [entry('/keep/a', 1, 'protected'), entry('/x/a', 2), entry('/y/a', 3)])
    expect(keys(smartSelect([guarded], 'shortestPath'))).toEqual(['key:/x/a', 'key:/y/a'])
  })

  it('selects a group by the rule, clears it when pressed again, and leaves other groups alone', () => {
    const a = group('a', [entry('/1/a'), entry('/22/a'), entry('/333/a')])
    const other = new Set(['key:/elsewhere'])
    const once = toggleGroupSelection(other, a, 'shortestPath')
    expect(keys(once)).toEqual(['key:/22/a', 'key:/333/a', 'key:/elsewhere'])
    expect(keys(toggleGroupSelection(once, a, 'shortestPath'))).toEqual(['key:/elsewhere'])
    // A different hand-made selection in the group is replaced, not cleared.
    expect(keys(toggleGroupSelection(new Set(['key:/1/a']), a, 'shortestPath'))).toEqual(['key:/22/a', 'key:/333/a'])
  })

  it('never ticks a protected copy or the last unticked copy of a group', () => {
    const g = group('g', [entry('/p/a', 1, 'protected'), entry('/x/a'), entry('/y/a')])
    const [guarded, x, y] = g.entries as [DuplicateFileEntry, DuplicateFileEntry, DuplicateFileEntry]
    expect(canTick(new Set(), g, guarded)).toBe(false)
    expect(canTick(new Set(), g, x)).toBe(true)
    expect(canTick(new Set([x.entryKey]), g, y)).toBe(true) // the protected copy stays
    const pair = group('p', [entry('/1/b'), entry('/2/b')])
    expect(canTick(new Set(['key:/1/b']), pair, pair.entries[1]!)).toBe(false)
  })
})

describe('groups shown', () => {
  it('count each group once in its category, folder groups as "other"', () => {
    const counts = groupCategoryCounts([
      group('v', [entry('/a/clip.MP4'), entry('/b/clip.mp4')]),
      group('i', [entry('/a/p.jpg'), entry('/b/p.jpg'), entry('/c/p.jpg')]),
      group('d', [entry('/a/album.jpg'), entry('/b/album.jpg')], 'directory'),
    ])
    expect(counts).toMatchObject({ all: 3, video: 1, image: 1, other: 1, audio: 0 })
  })

  it('are named by the first name, then with the parent folder, the parent path, the hash', () => {
    const names = groupDisplayNames([
      group('aaaaaaaa1', [entry('/x/unique.txt'), entry('/y/unique.txt')]),
      group('bbbbbbbb1', [entry('/home/a/one.txt'), entry('/z/one.txt')]),
      group('cccccccc1', [entry('/home/b/one.txt'), entry('/z/one.txt')]),
      group('dddddddd1', [entry('/m/a/two.txt'), entry('/z/two.txt')]),
      group('eeeeeeee1', [entry('/n/a/two.txt'), entry('/z/two.txt')]),
      group('ffffffff1', [entry('/same/three.txt'), entry('/z/three.txt')]),
      group('gggggggg1', [entry('/same/three.txt'), entry('/w/three.txt')]),
    ])
    expect([...names.values()]).toEqual([
      'unique.txt',
      'one.txt · a',
      'one.txt · b',
      'two.txt · /m/a',
      'two.txt · /n/a',
      'three.txt · ffffffff',
      'three.txt · gggggggg',
    ])
  })

  it.each([
    ['one entry', [entry('/a', 1, 'cleanable', 8192)], 0],
    ['all cleanable: all but the smallest', [entry('/a', 1, 'cleanable', 4096), entry('/b', 1, 'cleanable', 4096), entry('/c', 1, 'cleanable', 8192)], 12288],
    ['with a protected copy: the cleanable ones', [entry('/a', 1, 'protected', 4096), entry('/b', 1, 'cleanable', 8192)], 8192],
  ] as const)('reclaim: %s', (_name, entries, bytes) => {
    expect(groupReclaimableBytes(group('r', [...entries]))).toBe(bytes)
  })

  it('mark locations inside a protected one as protected through it', () => {
    expect(duplicateLocations(['/data', '/data/keep/', '/data/keep/inner', '/media'], ['/data/keep'])).toEqual([
      { path: '/data', state: 'cleanable' },
      { path: '/data/keep/', state: 'protected' },
      { path: '/data/keep/inner', state: 'parentProtected' },
      { path: '/media', state: 'cleanable' },
    ])
  })
})

describe('group announcements while scanning', () => {
  it('take batches of the first operation in rising order until the result arrives', () => {
    const stream = freshStream()
    const steps: [number, number, boolean][] = [
      [7, 1, true], // the first batch fixes the operation
      [7, 1, false], // the same sequence number again
      [8, 2, false], // another operation
      [7, 0, false], // an older batch
      [7, 3, true], // a gap is fine
    ]
    for (const [operationId, sequence, taken] of steps) {
      expect(acceptBatch(stream, { operationId, sequence }), `${operationId}/${sequence}`).toBe(taken)
    }
    stream.complete = true
    expect(acceptBatch(stream, { operationId: 7, sequence: 4 })).toBe(false)
  })

  it('append only groups whose hash is not held, even within one batch', () => {
    const a = group('a', [entry('/1'), entry('/2')])
    const b = group('b', [entry('/3'), entry('/4')])
    expect(mergeGroups([a], [b, a, { ...b, id: 'again' }]).map((g) => g.id)).toEqual(['a', 'b'])
  })
})

describe('the result after a deletion', () => {
  const twoCopies = group('two', [entry('/a/x'), entry('/b/x')])
  const threeCopies = group('three', [entry('/a/y'), entry('/b/y'), entry('/c/y', 1, 'cleanable', 8192)])
  const guarded = group('guard', [entry('/keep/z', 1, 'protected'), entry('/b/z'), entry('/c/z')])
  const result = (groups: DuplicateFileGroup[], over: Partial<DuplicateFileScanResult> = {}): DuplicateFileScanResult => ({
    scanId: 1,
    roots: ['/'],
    protectedRoots: [],
    scannedAtMs: 1,
    scannedFileCount: 100,
    skippedCount: 0,
    duplicateFileCount: 50,
    totalDuplicateBytes: 500_000,
    reclaimableBytes: 300_000,
    totalGroupCount: 60,
    returnedGroupCount: groups.length,
    groupExtensions: [],
    truncated: true,
    groups,
    ...over,
  })
  const held = [twoCopies, threeCopies, guarded]

  it.each([
    // removed keys, groups left, files, bytes, reclaimable, group count, next offset
    ['one copy of a pair: the group goes', ['key:/b/x'], ['three', 'guard'], 48, 491_808, 295_904, 59, 39],
    ['one of three: the group stays smaller', ['key:/c/y'], ['two', 'three', 'guard'], 49, 491_808, 291_808, 60, 40],
    ['a copy beside a protected one', ['key:/c/z'], ['two', 'three', 'guard'], 49, 495_904, 295_904, 60, 40],
    ['every cleanable copy beside a protected one', ['key:/b/z', 'key:/c/z'], ['two', 'three'], 47, 487_712, 291_808, 59, 39],
  ] as const)('%s', (_name, removed, left, files, bytes, reclaimable, groupCount, offset) => {
    const after = afterDeletion({ result: result(held), groups: held, nextOffset: 40 }, removed)
    expect(after.groups.map((g) => g.hash)).toEqual(left)
    expect(after.result).toMatchObject({
      duplicateFileCount: files,
      totalDuplicateBytes: bytes,
      reclaimableBytes: reclaimable,
      totalGroupCount: groupCount,
    })
    expect(after.nextOffset).toBe(offset)
  })

  it('counts every group of the result by kind, and a deletion moves a group to its new first copy\'s kind', () => {
    const renamed = group('renamed', [entry('/a/clip.MP4'), entry('/b/clip.txt'), entry('/c/clip.txt')])
    const folders = group('directory:f', [entry('/a/set'), entry('/b/set')], 'directory')
    const whole = result([renamed, folders], {
      totalGroupCount: 121,
      // 40 held, the rest only counted: the chips must not stop at the groups read.
      groupExtensions: [
        { extension: 'txt', groupCount: 100 },
        { extension: 'mp4', groupCount: 15 },
        { extension: 'jpg', groupCount: 4 },
        { extension: '', groupCount: 1 },
      ],
    })
    expect(resultCategoryCounts(whole)).toMatchObject({ all: 121, document: 100, video: 15, image: 4, other: 2, audio: 0 })
    const after = afterDeletion({ result: whole, groups: [renamed, folders], nextOffset: 2 }, ['key:/a/clip.MP4'])
    expect(resultCategoryCounts(after.result)).toMatchObject({ all: 121, document: 101, video: 14, image: 4, other: 2 })
    const gone = afterDeletion({ result: whole, groups: [renamed, folders], nextOffset: 2 }, ['key:/b/set'])
    expect(resultCategoryCounts(gone.result)).toMatchObject({ all: 120, document: 100, video: 15, other: 1 })
  })

  it('recomputes what a shrunken group can free', () => {
    const after = afterDeletion({ result: result(held), groups: held, nextOffset: null }, ['key:/c/y'])
    expect(after.groups.find((g) => g.hash === 'three')?.reclaimableBytes).toBe(4096)
  })

  it('never goes below zero, and ends paging when every remaining group is held', () => {
    const after = afterDeletion(
      { result: result(held, { duplicateFileCount: 1, totalDuplicateBytes: 10, reclaimableBytes: 10, totalGroupCount: 3 }), groups: held, nextOffset: 3 },
      ['key:/b/x'],
    )
    expect(after.result).toMatchObject({ duplicateFileCount: 0, totalDuplicateBytes: 0, reclaimableBytes: 0, totalGroupCount: 2 })
    expect(after.nextOffset).toBeNull()
  })

  it('removes copies shown alike by their keys only', () => {
    const shown = '/t/twin-\uFFFD'
    const twins = group('t', [
      entry('/t/keep', 1),
      { ...entry(shown, 2), entryKey: '/t/twin-%FE' },
      { ...entry(shown, 3), entryKey: '/t/twin-%FF' },
    ])
    expect(keys(smartSelect([twins], 'oldestModified'))).toEqual(['/t/twin-%FE', '/t/twin-%FF'])
    const after = afterDeletion({ result: result([twins]), groups: [twins], nextOffset: null }, ['/t/twin-%FE'])
    expect(after.groups[0]?.entries.map((e) => e.entryKey)).toEqual(['key:/t/keep', '/t/twin-%FF'])
  })
})
