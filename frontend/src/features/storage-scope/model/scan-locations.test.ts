// @vitest-environment node
import { describe, expect, it, vi } from 'vitest'
import { acceptCommandError } from '@/shared/command-error'
import {
  checkExclusions,
  confirmChosenFolders,
  excludedPathsFor,
  isSameOrInside,
  keepResolvableFolders,
  normalizePath,
  parseStorageScope,
  rememberRecent,
} from './scan-locations'

const answer = (paths: string[]) => ({
  schemaVersion: 1,
  directories: paths.map((p) => ({ requestedPath: p, path: p })),
  rejectedCount: 0,
  redirectedCount: 0,
})

describe('path comparison', () => {
  it.each([
    ['/home/ada/', '/home/ada'],
    ['/', '/'],
    ['/home/Ada', '/home/Ada'],
    ['C:/Users/Ada\\', 'c:\\users\\ada'],
    ['\\\\?\\C:\\Data', 'c:\\data'],
    ['\\\\?\\UNC\\Server\\Share\\x', '\\\\server\\share\\x'],
    ['D:', 'd:\\'],
  ])('normalises %s as %s', (path, expected) => {
    expect(normalizePath(path)).toBe(expected)
  })

  it.each([
    ['/home/ada/Videos', '/home/ada', true],
    ['/home/ada', '/home/ada/', true],
    ['/home/adam', '/home/ada', false],
    ['/home/Ada/x', '/home/ada', false],
    ['/etc', '/', true],
    ['C:\\Users\\ADA\\Music', 'c:/users/ada', true],
    ['C:\\Users\\Adam', 'C:\\Users\\Ada', false],
  ])('%s inside %s: %s', (path, parent, expected) => {
    expect(isSameOrInside(path, parent)).toBe(expected)
  })
})

describe('excluded folders of a scope', () => {
  it('keeps the stored order, the scope and only the outermost of nested folders', () => {
    const prefs = {
      schemaVersion: 2 as const,
      folders: [
        { path: '/data/vm', scopes: ['analysis' as const] },
        { path: '/data', scopes: ['largeFiles' as const, 'analysis' as const] },
        { path: '/data/vm/disks', scopes: ['analysis' as const] },
        { path: '/srv', scopes: ['cleanup' as const] },
        { path: '/data/vm2', scopes: ['analysis' as const] },
      ],
    }
    // A folder listed before its parent stays; one after an already listed parent is covered by it.
    expect(excludedPathsFor(prefs, 'analysis')).toEqual(['/data/vm', '/data'])
    expect(excludedPathsFor(prefs, 'largeFiles')).toEqual(['/data'])
    expect(excludedPathsFor(prefs, 'duplicateFiles')).toEqual([])
  })

  it('refuses an edited list with a repeated folder, a folder without scope or too many folders', () => {
    expect(checkExclusions([{ path: '/a', scopes: ['analysis'] }])).toBeUndefined()
    expect(checkExclusions([{ path: '/a/', scopes: ['analysis'] }, { path: '/a', scopes: ['cleanup'] }])).toBe('duplicate')
    expect(checkExclusions([{ path: '/a', scopes: [] }])).toBe('noScope')
    const many = Array.from({ length: 51 }, (_, i) => ({ path: `/f${i}`, scopes: ['analysis' as const] }))
    expect(checkExclusions(many)).toBe('tooMany')
  })
})

describe('folder check', () => {
  it('refuses more than 64 folders before asking the back end', async () => {
    const filter = vi.fn()
    const paths = Array.from({ length: 65 }, (_, i) => `/f${i}`)
    const error = await confirmChosenFolders(paths, filter).catch((e: unknown) => e)
    expect(filter).not.toHaveBeenCalled()
    expect(acceptCommandError(error)).toMatchObject({
      code: 'invalidInput',
      retryable: false,
      details: { reason: 'folderSelectionLimitExceeded' },
    })
  })

  it('refuses the whole choice when a folder does not resolve, and answers resolved paths otherwise', async () => {
    const error = await confirmChosenFolders(['/a', '/gone'], async () => answer(['/a'])).catch((e: unknown) => e)
    expect(acceptCommandError(error)).toMatchObject({ retryable: true, details: { reason: 'folderUnavailable' } })

    const redirected = async () => ({ schemaVersion: 1, directories: [{ requestedPath: '/link', path: '/real' }] })
    await expect(confirmChosenFolders(['/link', '/link/'], redirected)).resolves.toEqual(['/real'])
    await expect(confirmChosenFolders(['/a'], async () => ({ schemaVersion: 2, directories: [] }))).rejects.toThrow(
      /unsupported/,
    )
  })

  it('restores stored folders in batches of 64, keeping volume roots without asking', async () => {
    const stored = ['/', ...Array.from({ length: 70 }, (_, i) => `/f${i}`)]
    const batches: string[][] = []
    const filter = async (paths: string[]) => {
      batches.push(paths)
      return answer(paths.filter((p) => p !== '/f3'))
    }
    const kept = await keepResolvableFolders(stored, ['/'], filter)
    expect(batches.map((b) => b.length)).toEqual([64, 6])
    expect(batches.flat()).not.toContain('/')
    expect(kept).toHaveLength(70)
    expect(kept).not.toContain('/f3')
    expect(kept[0]).toBe('/')
  })
})

describe('stored scan locations', () => {
  it('reads the older forms as the current one', () => {
    expect(parseStorageScope({ schemaVersion: 1, selectedPaths: { analysis: '/home', 'duplicate-files': '/pics' } })).toEqual({
      schemaVersion: 3,
      selectedPaths: { analysis: '/home', 'large-files': [], 'duplicate-files': ['/pics'] },
      recentFolders: [],
      duplicateFileProtectedPaths: [],
    })
    expect(
      parseStorageScope({
        schemaVersion: 2,
        selectedPaths: { analysis: null, 'large-files': ['/a', '/a/'], 'duplicate-files': ['/b'] },
        recentFolders: ['/a'],
      })?.selectedPaths['large-files'],
    ).toEqual(['/a'])
  })

  it.each([
    ['another key', { schemaVersion: 3, selectedPaths: {}, recentFolders: [], extra: 1 }],
    ['another scope', { schemaVersion: 3, selectedPaths: { cleanup: ['/a'] }, recentFolders: [] }],
    ['an empty path', { schemaVersion: 3, selectedPaths: { analysis: ' ' }, recentFolders: [] }],
    ['nine recent folders', { schemaVersion: 3, selectedPaths: {}, recentFolders: Array.from({ length: 9 }, (_, i) => `/r${i}`) }],
    ['repeated recent folders', { schemaVersion: 3, selectedPaths: {}, recentFolders: ['/r', '/r/'] }],
    ['an unknown schema', { schemaVersion: 4, selectedPaths: {}, recentFolders: [] }],
  ])('refuses a document with %s', (_name, value) => {
    expect(parseStorageScope(value)).toBeUndefined()
  })

  it('puts new folders first in the recent list, leaving out volume roots and folders already there', () => {
    const recent = ['/r1', '/r2', '/r3', '/r4', '/r5', '/r6', '/r7', '/r8']
    expect(rememberRecent(recent, ['/new', '/mnt/usb', '/r5/'], ['/mnt/usb'])).toEqual([
      '/new',
      '/r1',
      '/r2',
      '/r3',
      '/r4',
      '/r5',
      '/r6',
      '/r7',
    ])
  })
})
