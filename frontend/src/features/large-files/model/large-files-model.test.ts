// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { resultAfterDeletion, sortLargeFiles, type LargeFileEntry, type LargeFileScanResult } from './large-files-model'

const entry = (name: string, bytes: number, modifiedAtMs: number | null = 1, key = `/d/${name}`): LargeFileEntry => ({
  name,
  path: `/d/${name}`,
  parentPath: '/d',
  bytes,
  modifiedAtMs,
  entryKey: key,
  deleteRefusal: null,
})

describe('large-file rows', () => {
  const rows = [entry('b10.bin', 300, 5), entry('b9.bin', 100, null), entry('a.bin', 300, 9), entry('C.bin', 200, 1)]

  it.each([
    ['bytes', 'descending', ['a.bin', 'b10.bin', 'C.bin', 'b9.bin']],
    ['bytes', 'ascending', ['b9.bin', 'C.bin', 'a.bin', 'b10.bin']],
    // Names in natural order: "b9" before "b10", case aside.
    ['name', 'ascending', ['a.bin', 'b9.bin', 'b10.bin', 'C.bin']],
    ['name', 'descending', ['C.bin', 'b10.bin', 'b9.bin', 'a.bin']],
    // Files without a time come last in both directions.
    ['modifiedAtMs', 'descending', ['a.bin', 'b10.bin', 'C.bin', 'b9.bin']],
    ['modifiedAtMs', 'ascending', ['C.bin', 'b10.bin', 'a.bin', 'b9.bin']],
  ] as const)('sort by %s %s', (key, direction, names) => {
    expect(sortLargeFiles(rows, key, direction).map((e) => e.name)).toEqual(names)
  })

  it('a deletion removes files by their keys, so of two files shown alike only the removed one goes', () => {
    const result: LargeFileScanResult = {
      scanId: 3,
      roots: ['/d'],
      scannedAtMs: 1,
      scanMode: 'complete',
      minimumBytes: 50,
      totalBytes: 1000,
      totalCount: 4,
      returnedCount: 3,
      truncated: true,
      skippedCount: 0,
      entries: [entry('p\uFFFD', 500, 1, '/d/p%FF'), entry('p\uFFFD', 300, 1, '/d/p%FE'), entry('z', 100)],
    }
    const after = resultAfterDeletion(result, {
      removedPaths: ['/d/p\uFFFD'],
      removedKeys: ['/d/p%FF'],
      failed: [{ path: '/d/z', message: 'the file changed after scanning', refusal: null }],
      releasedBytes: 500,
      historySaved: true,
    })
    expect(after.entries.map((e) => e.entryKey)).toEqual(['/d/p%FE', '/d/z'])
    expect(after).toMatchObject({ totalBytes: 500, totalCount: 3, returnedCount: 2, truncated: true })
  })
})
