import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { LargeFileEntry, LargeFileScanResult, PermanentDeleteResult, ScanProgressEvent } from '@/shared/contract'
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

const MiB = 1024 * 1024

const file = (
  path: string,
  bytes: number,
  entryKey = path,
  deleteRefusal: LargeFileEntry['deleteRefusal'] = null,
): LargeFileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  parentPath: path.slice(0, path.lastIndexOf('/')),
  bytes,
  modifiedAtMs: 1,
  entryKey,
  deleteRefusal,
})

const answer = (scanId: number, entries: LargeFileEntry[], minimumBytes = 100 * MiB): LargeFileScanResult => ({
  scanId,
  roots: ['/data'],
  scannedAtMs: 1,
  scanMode: 'complete',
  minimumBytes,
  totalBytes: entries.reduce((s, e) => s + e.bytes, 0),
  totalCount: entries.length,
  returnedCount: entries.length,
  truncated: false,
  skippedCount: 0,
  entries,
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

const exclusions = (paths: string[]) => ({
  schemaVersion: 2,
  folders: paths.map((path) => ({ path, scopes: ['largeFiles'] })),
})

async function freshStores(stored: Record<string, unknown> = {}) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  bridge.reset()
  setActivePinia(createPinia())
  const { useLargeFilesStore } = await import('./large-files')
  const { useErrorStore } = await import('@/features/notifications/store/errors')
  const { useSettingsStore } = await import('@/features/settings/store/settings')
  const { useStorageScopeStore } = await import('@/features/storage-scope/store/storage-scope')
  const scope = useStorageScopeStore()
  scope.systemDisk = { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 }
  return { files: useLargeFilesStore(), errors: useErrorStore(), settings: useSettingsStore(), scope }
}

const progress = (itemsScanned: number): ScanProgressEvent => ({
  operationId: 1, currentStage: 'analyzing', currentPath: '/data', itemsScanned, bytesScanned: 0, completedSteps: 0,
  totalSteps: 0, foundItems: 0, foundBytes: 0, elapsedMs: 0,
})
const cancelled: CommandError = { code: 'operationCancelled', retryable: false, details: { operation: 'find_large_files' } }

describe('large files', () => {
  // The first import transforms the whole store graph; on a busy machine that alone can take most
  // of a test's time, so it is done once here rather than inside the first test.
  beforeAll(async () => {
    await import('./large-files')
  })
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  })

  it('scans the chosen folders, else the system disk, with the minimum, the mode and the excluded folders', async () => {
    const { files, scope } = await freshStores({ scanExclusionPreferences: exclusions(['/data/vm']) })
    bridge.reply('find_large_files', answer(1, []))
    await files.scan()
    await scope.chooseScanLocations('large-files', ['/data', '/media/usb/', '/data'])
    files.scanMode = 'quick'
    await files.scan()
    expect(bridge.sent('find_large_files')).toEqual([
      { roots: ['/'], minimumBytes: 100 * MiB, scanMode: 'complete', excludedPaths: ['/data/vm'] },
      { roots: ['/data', '/media/usb/'], minimumBytes: 100 * MiB, scanMode: 'quick', excludedPaths: ['/data/vm'] },
    ])
  })

  it('scans where the back end says the user\'s files are while no folder is chosen, and the system disk where it cannot say', async () => {
    for (const [defaults, roots] of [
      [() => ({ roots: ['/home/ada'] }), ['/home/ada']],
      [() => Promise.reject(new Error('unknown command')), ['/']],
    ] as const) {
      const { files, scope } = await freshStores()
      const disk = { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 }
      bridge.reply('get_system_disk', disk).reply('list_disks', [disk]).reply('get_large_file_default_locations', defaults)
      await scope.loadLocations()
      bridge.reply('find_large_files', answer(1, []))
      expect(files.locations).toEqual(roots)
      await files.scan()
      expect(bridge.sent('find_large_files').map((request) => request.roots)).toEqual([roots])
    }
  })

  it('drops the result when other folders are chosen, also during its scan, and says a scan is needed', async () => {
    const { files, scope } = await freshStores()
    await scope.chooseScanLocations('large-files', ['/data', '/media'])
    bridge.reply('find_large_files', answer(1, [file('/data/a.mkv', 600 * MiB)]))
    await files.scan()
    files.setSelection(files.result!.entries)
    await scope.chooseScanLocations('large-files', ['/media/', '/data'])
    await nextTick()
    expect(files.result?.scanId).toBe(1) // the same folders in another order
    expect(files.locationsChanged).toBe(false)

    await scope.chooseScanLocations('large-files', ['/home'])
    await nextTick()
    expect(files.result).toBeUndefined()
    expect(files.selection.size).toBe(0)
    expect(files.locationsChanged).toBe(true)

    const pending = deferred<LargeFileScanResult>()
    bridge.reply('find_large_files', () => pending.promise)
    const run = files.scan()
    expect(files.locationsChanged).toBe(false)
    await waitFor(() => expect(bridge.sent('find_large_files')).toHaveLength(2))
    await scope.chooseScanLocations('large-files', ['/srv'])
    pending.resolve(answer(2, [file('/home/b.iso', 200 * MiB)]))
    await run
    await nextTick()
    expect(files.result).toBeUndefined() // it answers /home, no longer chosen
    expect(files.locationsChanged).toBe(true)
  })

  it('shows progress while scanning, and nothing for a cancelled scan', async () => {
    const { files, errors } = await freshStores()
    const pending = deferred<LargeFileScanResult>()
    bridge.reply('find_large_files', () => pending.promise)
    const run = files.scan()
    await waitFor(() => expect(bridge.listeners.has('large-files-progress')).toBe(true))
    bridge.emit('large-files-progress', progress(12))
    expect(files.progress).toMatchObject({ itemsScanned: 12 })
    await files.cancel()
    expect(bridge.sent('cancel_large_files')).toHaveLength(1)
    pending.reject(cancelled)
    await run
    expect(errors.hasError).toBe(false)
    expect(files.scanning).toBe(false)
    expect(bridge.listeners.has('large-files-progress')).toBe(false)
  })

  it('narrows the result to a new minimum, and drops an answer for a minimum changed meanwhile', async () => {
    const { files, settings } = await freshStores()
    const late = deferred<LargeFileScanResult>()
    bridge.reply('find_large_files', answer(1, [file('/data/a.mkv', 600 * MiB), file('/data/b.iso', 200 * MiB)]))
    bridge.reply('filter_large_files', ({ minimumBytes }) =>
      minimumBytes === 500 * MiB ? late.promise : answer(3, [file('/data/a.mkv', 600 * MiB)], minimumBytes),
    )
    await files.scan()
    const slow = files.changeMinimum(500 * MiB)
    await waitFor(() => expect(bridge.sent('filter_large_files')).toHaveLength(1))
    await files.changeMinimum(1024 * MiB)
    late.resolve(answer(2, [file('/data/a.mkv', 600 * MiB)], 500 * MiB))
    await slow
    expect(settings.settings.largeFileMinimumBytes).toBe(1024 * MiB)
    expect(files.result).toMatchObject({ scanId: 3, minimumBytes: 1024 * MiB })
    expect(bridge.sent('filter_large_files')).toEqual([
      { scanId: 1, minimumBytes: 500 * MiB },
      { scanId: 1, minimumBytes: 1024 * MiB },
    ])
  })

  it('deletes files by path and key, leaves the rest listed and reloads the history', async () => {
    const { files } = await freshStores()
    const twinA = file('/data/p\uFFFD', 300 * MiB, '/data/p%FE')
    const twinB = file('/data/p\uFFFD', 200 * MiB, '/data/p%FF')
    const removal = deferred<PermanentDeleteResult>()
    bridge.reply('find_large_files', answer(4, [twinA, twinB]))
    bridge.reply('delete_files_permanently', () => removal.promise)
    bridge.reply('list_history', [])
    await files.scan()
    files.toggle(files.result!.entries[1]!, true)
    const deletion = files.deleteFiles(files.selectedEntries)
    // The back end reports nothing until the batch is done: what was sent is shown meanwhile.
    await waitFor(() => expect(bridge.sent('delete_files_permanently')).toHaveLength(1))
    expect(files.deletion).toMatchObject({ count: 1, bytes: 200 * MiB })
    removal.resolve({ removedPaths: [twinB.path], removedKeys: [twinB.entryKey], failed: [], releasedBytes: 200 * MiB, historySaved: true })
    const outcome = await deletion
    expect(files.deletion).toBeUndefined()
    expect(bridge.sent('delete_files_permanently')).toEqual([
      { scanId: 4, selectedPaths: ['/data/p\uFFFD'], entryKeys: ['/data/p%FF'] },
    ])
    expect(outcome).toEqual({ removedCount: 1, failedCount: 0, releasedBytes: 200 * MiB, historySaved: true })
    expect(files.result).toMatchObject({ totalCount: 1, totalBytes: 300 * MiB, entries: [{ entryKey: '/data/p%FE' }] })
    expect(files.selection.size).toBe(0)
    await waitFor(() => expect(bridge.sent('list_history')).toHaveLength(1))
  })

  it('keeps each file the deletion could not delete with its reason until the next scan', async () => {
    const { files } = await freshStores()
    const mine = file('/data/mine.iso', 300 * MiB)
    const theirs = file('/data/shared/theirs.iso', 200 * MiB, undefined, 'otherUsersFile')
    bridge.reply('find_large_files', answer(5, [mine, theirs]))
    bridge.reply('list_history', [])
    await files.scan()
    const failed = [
      { path: theirs.path, message: 'the file belongs to another user', refusal: 'otherUsersFile' as const },
      { path: '/data/gone.iso', message: 'the file changed since the scan', refusal: null },
    ]
    bridge.reply('delete_files_permanently', {
      removedPaths: [mine.path], removedKeys: [mine.entryKey], failed, releasedBytes: 300 * MiB, historySaved: true,
    })
    const outcome = await files.deleteFiles([mine, theirs])
    expect(outcome).toMatchObject({ removedCount: 1, failedCount: 2 })
    expect(files.failures).toEqual(failed)
    expect(files.result!.entries).toEqual([theirs])

    await files.scan()
    expect(files.failures).toEqual([])
  })

  it('opens and reveals a file by its key in the scan, with the text it showed', async () => {
    const { files } = await freshStores()
    const twinA = file('/data/p\uFFFD', 300 * MiB, '/data/p%FE')
    const twinB = file('/data/p\uFFFD', 200 * MiB, '/data/p%FF')
    bridge.reply('find_large_files', answer(4, [twinA, twinB]))
    await files.scan()
    await files.openEntry(files.result!.entries[1]!)
    await files.revealEntry(files.result!.entries[1]!)
    expect(bridge.sent('open_large_file_entry')).toEqual([{ scanId: 4, selectedPath: '/data/p\uFFFD', entryKey: '/data/p%FF' }])
    expect(bridge.sent('reveal_in_file_manager')).toEqual([
      { path: '/data/p\uFFFD', entryKey: '/data/p%FF', scanId: 4, source: 'largeFiles' },
    ])
  })

  it('deletes nothing from a result made with other excluded folders, and drops it', async () => {
    const { files, scope } = await freshStores()
    bridge.reply('find_large_files', answer(5, [file('/data/vm/disk.qcow2', 900 * MiB)]))
    await files.scan()
    await scope.saveExclusions([{ path: '/data/vm', scopes: ['largeFiles'] }])
    expect(await files.deleteFiles(files.result!.entries)).toBeUndefined()
    expect(bridge.sent('delete_files_permanently')).toHaveLength(0)
    expect(files.result).toBeUndefined()
  })
})
