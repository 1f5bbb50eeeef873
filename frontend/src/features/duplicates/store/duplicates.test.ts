import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type {
  DuplicateFileEntry,
  DuplicateFileGroup,
  DuplicateFileGroupPage,
  DuplicateFileGroupsEvent,
  DuplicateFileScanResult,
  ScanProgressEvent,
} from '@/shared/contract'
import type { CommandError } from '@/shared/command-error'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { MemoryStore } from '@/testing/memory-store'
import { waitFor } from '@/testing/waiting'

const fake = vi.hoisted(() => ({ store: undefined as unknown as MemoryStore }))
vi.mock('@/shared/host', () => ({
  openStore: async () => fake.store,
  writeNativeLog: async () => {},
  resolveStandardFolder: async () => '',
  chooseFolders: async () => [],
}))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const KiB = 1024

const copy = (path: string, modifiedAtMs = 1, bytes = 300 * KiB): DuplicateFileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  parentPath: path.slice(0, path.lastIndexOf('/')),
  bytes,
  allocatedBytes: bytes,
  modifiedAtMs,
  deletePolicy: 'cleanable',
  entryKey: `key:${path}`,
})
/** A group of two copies of `name`, in /a and /b. */
const pair = (name: string, bytes = 300 * KiB): DuplicateFileGroup => ({
  id: name,
  hash: `hash-${name}`,
  kind: 'file',
  bytesPerFile: bytes,
  fileCountPerEntry: 1,
  reclaimableBytes: bytes,
  entries: [copy(`/a/${name}`, 1, bytes), copy(`/b/${name}`, 1, bytes)],
})
type Group = DuplicateFileGroup

const answer = (scanId: number, groups: Group[], totalGroupCount = groups.length): DuplicateFileScanResult => ({
  scanId,
  roots: ['/a', '/b'],
  protectedRoots: [],
  scannedAtMs: 1,
  scannedFileCount: 10,
  skippedCount: 0,
  duplicateFileCount: totalGroupCount * 2,
  totalDuplicateBytes: totalGroupCount * 600 * KiB,
  reclaimableBytes: totalGroupCount * 300 * KiB,
  totalGroupCount,
  returnedGroupCount: groups.length,
  groupExtensions: [],
  truncated: groups.length < totalGroupCount,
  groups,
})
const page = (scanId: number, offset: number, groups: Group[], nextOffset: number | null): DuplicateFileGroupPage => ({
  scanId,
  offset,
  nextOffset,
  totalCount: 99,
  groups,
})
const batch = (operationId: number, sequence: number, groups: Group[]): DuplicateFileGroupsEvent => ({
  operationId,
  sequence,
  groups,
  foundGroupCount: 7,
  foundFileCount: 14,
  foundTotalBytes: 4200 * KiB,
  foundReclaimableBytes: 2100 * KiB,
  elapsedMs: 5,
})

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const scopeDocument = (paths: string[], protectedPaths: string[] = []) => ({
  schemaVersion: 3 as const,
  selectedPaths: { analysis: null, 'large-files': [], 'duplicate-files': paths },
  recentFolders: [],
  duplicateFileProtectedPaths: protectedPaths,
})

async function freshStores(stored: Record<string, unknown> = {}) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  bridge.reset()
  setActivePinia(createPinia())
  const { useDuplicatesStore } = await import('./duplicates')
  const { useErrorStore } = await import('@/features/notifications/store/errors')
  const { useSettingsStore } = await import('@/features/settings/store/settings')
  const { useStorageScopeStore } = await import('@/features/storage-scope/store/storage-scope')
  const scope = useStorageScopeStore()
  scope.locations = scopeDocument(['/a', '/b'])
  return { dups: useDuplicatesStore(), errors: useErrorStore(), settings: useSettingsStore(), scope }
}

const progress = (operationId: number, itemsScanned: number): ScanProgressEvent => ({
  operationId, currentStage: 'hashingFiles', currentPath: '/a', itemsScanned, bytesScanned: 0, completedSteps: 0,
  totalSteps: 0, foundItems: 0, foundBytes: 0, elapsedMs: 0,
})
const failure = (code: CommandError['code'], operation: string): CommandError => ({ code, retryable: code !== 'operationCancelled', details: { operation } })
const hashes = (groups: readonly { hash: string }[]) => groups.map((g) => g.hash)

describe('duplicates', () => {
  beforeAll(async () => {
    await import('./duplicates')
  })
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  })

  it('scans every location with its mark, the minimum and the exclusions, and keeps a result only for the same scope', async () => {
    const { dups, scope } = await freshStores({
      scanExclusionPreferences: { schemaVersion: 2, folders: [{ path: '/a/cache', scopes: ['duplicateFiles'] }] },
    })
    scope.locations = scopeDocument(['/a', '/b', '/b/inner'], ['/b'])
    bridge.reply('find_duplicate_files', answer(1, [pair('x.jpg')]))
    await dups.scan()
    expect(bridge.sent('find_duplicate_files')).toEqual([
      {
        locations: [
          { path: '/a', mode: 'cleanable' },
          { path: '/b', mode: 'protected' },
          { path: '/b/inner', mode: 'protected' },
        ],
        minimumBytes: 200 * KiB,
        excludedPaths: ['/a/cache'],
      },
    ])

    const pending = deferred<DuplicateFileScanResult>()
    bridge.reply('find_duplicate_files', () => pending.promise)
    const same = dups.scan()
    await waitFor(() => expect(bridge.sent('find_duplicate_files')).toHaveLength(2))
    expect(hashes(dups.groups)).toEqual(['hash-x.jpg']) // same scope: still shown
    pending.reject(failure('operationCancelled', 'find_duplicate_files'))
    await same
    expect(dups.result?.scanId).toBe(1)

    await scope.markDuplicateLocation('/b', false)
    bridge.reply('find_duplicate_files', () => new Promise<DuplicateFileScanResult>(() => {}))
    void dups.scan()
    await waitFor(() => expect(bridge.sent('find_duplicate_files')).toHaveLength(3))
    expect(dups.result).toBeUndefined() // other protected roots: cleared
  })

  it('drops the result at once when other locations are chosen or one is protected, and says a scan is needed', async () => {
    const cases: { change: (scope: Awaited<ReturnType<typeof freshStores>>['scope']) => Promise<void>; kept: boolean }[] = [
      { change: (scope) => scope.chooseScanLocations('duplicate-files', ['/b/', '/a']), kept: true },
      { change: (scope) => scope.chooseScanLocations('duplicate-files', ['/a', '/b', '/c']), kept: false },
      { change: (scope) => scope.chooseScanLocations('duplicate-files', []), kept: false },
      { change: (scope) => scope.markDuplicateLocation('/a', true), kept: false },
    ]
    for (const { change, kept } of cases) {
      const { dups, scope } = await freshStores()
      bridge.reply('find_duplicate_files', answer(1, [pair('x.jpg')]))
      await dups.scan()
      dups.toggle(dups.groups[0]!, dups.groups[0]!.entries[1]!)
      await change(scope)
      await nextTick()
      expect(dups.result === undefined, String(change)).toBe(!kept)
      expect(dups.groups.length, String(change)).toBe(kept ? 1 : 0)
      expect(dups.selection.size, String(change)).toBe(kept ? 1 : 0)
      expect(dups.locationsChanged, String(change)).toBe(!kept)
    }
  })

  it('merges the announced groups of its own operation, then takes the answer and knows where paging starts', async () => {
    const { dups } = await freshStores()
    const pending = deferred<DuplicateFileScanResult>()
    bridge.reply('find_duplicate_files', () => pending.promise)
    const run = dups.scan()
    await waitFor(() => expect(bridge.listeners.has('duplicate-files-groups')).toBe(true))
    bridge.emit('duplicate-files-groups', batch(5, 1, [pair('a.jpg'), pair('b.jpg')]))
    bridge.emit('duplicate-files-groups', batch(5, 1, [pair('late.jpg')])) // repeated sequence
    bridge.emit('duplicate-files-groups', batch(6, 2, [pair('other.jpg')])) // another operation
    bridge.emit('duplicate-files-groups', batch(5, 2, [pair('b.jpg'), pair('c.jpg')]))
    bridge.emit('duplicate-files-progress', progress(6, 99))
    bridge.emit('duplicate-files-progress', progress(5, 12))
    expect(hashes(dups.groups)).toEqual(['hash-a.jpg', 'hash-b.jpg', 'hash-c.jpg'])
    expect(dups.running).toEqual({ groupCount: 7, fileCount: 14, totalBytes: 4200 * KiB, reclaimableBytes: 2100 * KiB })
    expect(dups.progress).toMatchObject({ itemsScanned: 12 })

    pending.resolve(answer(3, [pair('c.jpg'), pair('a.jpg')], 45))
    await run
    expect(hashes(dups.groups)).toEqual(['hash-c.jpg', 'hash-a.jpg'])
    expect(dups.nextOffset).toBe(2)
    expect(dups.complete).toBe(true)
    expect(dups.running).toBeUndefined()
    expect(bridge.listeners.size).toBe(0)
  })

  it('ignores what arrives after the minimum changed, and clears the result its answer would give', async () => {
    const { dups } = await freshStores()
    bridge.reply('find_duplicate_files', answer(1, [pair('old.jpg')]))
    await dups.scan()
    const pending = deferred<DuplicateFileScanResult>()
    bridge.reply('find_duplicate_files', () => pending.promise)
    const run = dups.scan()
    await waitFor(() => expect(bridge.listeners.has('duplicate-files-groups')).toBe(true))
    await dups.changeMinimum(1024 * KiB)
    bridge.emit('duplicate-files-groups', batch(5, 1, [pair('late.jpg')]))
    expect(hashes(dups.groups)).toEqual(['hash-old.jpg'])
    pending.resolve(answer(2, [pair('late.jpg')]))
    await run
    expect(dups.result).toBeUndefined()
    expect(dups.groups).toEqual([])
  })

  it('pages on with a category filter until a group of it arrives, and stops at another scan or a failure', async () => {
    const { dups, errors } = await freshStores()
    const pages = [
      page(1, 2, [pair('c.jpg'), pair('d.jpg')], 4),
      page(1, 4, [pair('a.jpg'), pair('e.zip')], 6), // a group already held adds nothing
      page(1, 6, [pair('f.mp4'), pair('g.jpg')], 8),
      page(1, 8, [pair('h.mp4')], 10),
      page(1, 10, [pair('i.jpg')], null),
    ]
    bridge.reply('find_duplicate_files', answer(1, [pair('a.jpg'), pair('b.jpg')], 11))
    bridge.reply('get_duplicate_file_groups', ({ offset }) => pages.find((p) => p.offset === offset)!)
    await dups.scan()
    await dups.chooseCategory('video')
    expect(bridge.sent('get_duplicate_file_groups').map((c) => c.offset)).toEqual([2, 4, 6])
    expect(bridge.sent('get_duplicate_file_groups')[0]).toEqual({ scanId: 1, offset: 2, limit: 40 })
    expect(dups.nextOffset).toBe(8)
    // Groups of the category held already: no page is read just for choosing it again.
    await dups.chooseCategory('video')
    expect(bridge.sent('get_duplicate_file_groups')).toHaveLength(3)
    await dups.loadMore()
    expect(dups.nextOffset).toBe(10)
    await dups.loadMore(true)
    expect(dups.nextOffset).toBeNull()
    expect(dups.groups).toHaveLength(9)

    bridge.reply('find_duplicate_files', answer(2, [pair('a.jpg')], 9))
    bridge.reply('get_duplicate_file_groups', page(7, 1, [pair('z.mp4')], 2))
    await dups.scan()
    await dups.loadMore(true)
    expect(hashes(dups.groups)).toEqual(['hash-a.jpg'])

    bridge.reply('get_duplicate_file_groups', () => Promise.reject(failure('operationFailed', 'get_duplicate_file_groups')))
    await dups.loadMore()
    expect(dups.incomplete).toBe(true)
    expect(errors.hasError).toBe(true)
  })

  it('applies Smart Select to every group of the result, reading the pages not held yet', async () => {
    const all = Array.from({ length: 7 }, (_, i) => pair(`g${i}.jpg`))
    const pageAt = (offset: number) => page(1, offset, all.slice(offset, offset + 2), offset + 2 < 7 ? offset + 2 : null)
    const copiesToDelete = (groups: readonly Group[]) => groups.map((g) => `key:/b/${g.id}`).sort()

    // Asked for while a Load More reads, the reading goes on to the last page.
    {
      const { dups, settings } = await freshStores()
      bridge.reply('find_duplicate_files', answer(1, all.slice(0, 2), 7))
      bridge.reply('get_duplicate_file_groups', ({ offset }) => pageAt(offset))
      await dups.scan()
      const more = dups.loadMore()
      await dups.smartSelectAll('shortestPath')
      await more
      expect(hashes(dups.groups)).toEqual(hashes(all))
      expect([...dups.selection].sort()).toEqual(copiesToDelete(all))
      expect(dups.selectedEntries).toHaveLength(7)
      expect(dups.ruleCoversLoadedOnly).toBe(false)
      expect(settings.settings.duplicateKeeperRule).toBe('shortestPath')
    }

    // A page that cannot be read leaves the rule on the groups held, says so, and selects by it
    // the groups of every page read later.
    {
      const { dups, errors } = await freshStores()
      let failing = true
      bridge.reply('find_duplicate_files', answer(1, all.slice(0, 2), 7))
      bridge.reply('get_duplicate_file_groups', ({ offset }) => {
        if (offset === 4 && failing) return Promise.reject(failure('operationFailed', 'get_duplicate_file_groups'))
        return pageAt(offset)
      })
      await dups.scan()
      await dups.smartSelectAll('shortestPath')
      expect(dups.groups).toHaveLength(4)
      expect([...dups.selection].sort()).toEqual(copiesToDelete(all.slice(0, 4)))
      expect(dups.ruleCoversLoadedOnly).toBe(true)
      expect(dups.incomplete).toBe(true)
      expect(errors.hasError).toBe(true)
      failing = false
      await dups.loadMore(true)
      expect([...dups.selection].sort()).toEqual(copiesToDelete(all))
      expect(dups.ruleCoversLoadedOnly).toBe(false)
      expect(dups.incomplete).toBe(false)
    }

    // Cleared, the selection takes the rule with it: pages read later stay unselected.
    {
      const { dups } = await freshStores()
      bridge.reply('find_duplicate_files', answer(1, all.slice(0, 2), 7))
      bridge.reply('get_duplicate_file_groups', () => Promise.reject(failure('operationFailed', 'get_duplicate_file_groups')))
      await dups.scan()
      await dups.smartSelectAll('shortestPath')
      dups.clearSelection()
      bridge.reply('get_duplicate_file_groups', ({ offset }) => pageAt(offset))
      await dups.loadMore(true)
      expect(dups.groups).toHaveLength(7)
      expect(dups.selection.size).toBe(0)
    }
  })

  it('deletes the chosen copies with what the result listed, shrinks the result and reloads the history', async () => {
    const { dups } = await freshStores()
    bridge.reply('find_duplicate_files', answer(4, [pair('a.jpg'), pair('b.jpg')], 41))
    bridge.reply('delete_duplicate_files_permanently', {
      removedPaths: ['/b/a.jpg'], removedKeys: ['key:/b/a.jpg'], failed: [{ path: '/b/b.jpg', message: 'changed', refusal: null }], releasedBytes: 300 * KiB, historySaved: true,
    })
    bridge.reply('list_history', [])
    await dups.scan()
    for (const group of dups.groups) dups.toggle(group, group.entries[1]!)
    const outcome = await dups.deleteSelected()
    expect(bridge.sent('delete_duplicate_files_permanently')).toEqual([
      {
        scanId: 4,
        candidates: [
          { path: '/b/a.jpg', expectedBytes: 300 * KiB, expectedModifiedAtMs: 1 },
          { path: '/b/b.jpg', expectedBytes: 300 * KiB, expectedModifiedAtMs: 1 },
        ],
        entryKeys: ['key:/b/a.jpg', 'key:/b/b.jpg'],
      },
    ])
    expect(outcome).toEqual({ removedCount: 1, failedCount: 1, releasedBytes: 300 * KiB, historySaved: true })
    expect(hashes(dups.groups)).toEqual(['hash-b.jpg'])
    expect(dups.result).toMatchObject({ totalGroupCount: 40, duplicateFileCount: 80 })
    expect(dups.resolvedGroupCount).toBe(1)
    expect(dups.nextOffset).toBe(1)
    // The copy that stayed is no longer ticked: the page lists it with why it stayed.
    expect([...dups.selection]).toEqual([])
    expect(dups.failures).toEqual([{ path: '/b/b.jpg', message: 'changed', refusal: null }])
    await waitFor(() => expect(bridge.sent('list_history')).toHaveLength(1))
    // A new scan's result starts with nothing resolved.
    bridge.reply('find_duplicate_files', answer(5, [pair('c.jpg')], 1))
    await dups.scan()
    expect(dups.resolvedGroupCount).toBe(0)
  })

  it('narrows the shown groups to a raised minimum at once, and asks for a scan when it is lowered', async () => {
    const { dups } = await freshStores()
    bridge.reply('find_duplicate_files', answer(1, [pair('small.jpg', 300 * KiB), pair('big.mkv', 2048 * KiB)]))
    await dups.scan()
    await dups.smartSelectAll('shortestPath')
    expect(dups.selection.size).toBe(2)
    await dups.changeMinimum(1024 * KiB)
    expect(hashes(dups.shownGroups)).toEqual(['hash-big.mkv'])
    // A copy no longer shown is no longer chosen, so a deletion cannot reach it.
    expect([...dups.selection]).toEqual(['key:/b/big.mkv'])
    expect(dups.needsRescan).toBe(false)
    await dups.changeMinimum(200 * KiB)
    expect(hashes(dups.shownGroups)).toEqual(['hash-small.jpg', 'hash-big.mkv'])
    expect(dups.needsRescan).toBe(false)
    expect(bridge.sent('find_duplicate_files')).toHaveLength(1)
    // Below the minimum a result was found with, only a new scan can tell.
    await dups.changeMinimum(1024 * KiB)
    bridge.reply('find_duplicate_files', answer(2, [pair('big.mkv', 2048 * KiB)]))
    await dups.scan()
    await dups.changeMinimum(200 * KiB)
    expect(dups.needsRescan).toBe(true)
  })

  it('reveals a copy by its key in the scan, with the text it showed', async () => {
    const { dups } = await freshStores()
    bridge.reply('find_duplicate_files', answer(4, [pair('a.jpg')]))
    await dups.scan()
    await dups.revealEntry(dups.groups[0]!.entries[1]!)
    expect(bridge.sent('reveal_in_file_manager')).toEqual([
      { path: '/b/a.jpg', entryKey: 'key:/b/a.jpg', scanId: 4, source: 'duplicateFiles' },
    ])
  })

  it('deletes nothing from a result made with other excluded folders, and drops it', async () => {
    const { dups, scope } = await freshStores()
    bridge.reply('find_duplicate_files', answer(5, [pair('a.jpg')]))
    await dups.scan()
    await scope.saveExclusions([{ path: '/b', scopes: ['duplicateFiles'] }])
    dups.toggle(dups.groups[0]!, dups.groups[0]!.entries[1]!)
    expect(await dups.deleteSelected()).toBeUndefined()
    expect(bridge.sent('delete_duplicate_files_permanently')).toHaveLength(0)
    expect(dups.result).toBeUndefined()
  })
})
