// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { AnalysisResult, DiskInfo, ScanProgressEvent } from '@/shared/contract'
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

// Every folder and entry comes with its key, as the back end writes them: for a name that is
// valid text, the key is the path itself.
const answer = (root: string, entries: Array<[string, number, number]> = [], scanId = 1): AnalysisResult => ({
  scanId,
  root,
  scannedAtMs: 1,
  totalBytes: entries.reduce((s, [, b]) => s + b, 0),
  skippedCount: 0,
  childCount: entries.length,
  fileCount: entries.reduce((s, [, , files]) => s + files, 0),
  rootKey: root,
  entries: entries.map(([name, bytes, fileCount]) => {
    const path = `${root === '/' ? '' : root}/${name}`
    return { name, path, bytes, fileCount, isDirectory: true, modifiedAtMs: null, contentFingerprint: null, entryKey: path }
  }),
})

const disk = (availableBytes: number): DiskInfo => ({
  name: 'root',
  mountPoint: '/',
  totalBytes: 10,
  availableBytes,
  usedBytes: 10 - availableBytes,
})

const progress = (itemsScanned: number): ScanProgressEvent => ({
  operationId: 3,
  currentStage: 'analyzing',
  currentPath: '/a',
  itemsScanned,
  bytesScanned: 0,
  completedSteps: 0,
  totalSteps: 0,
  foundItems: 0,
  foundBytes: 0,
  elapsedMs: 0,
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

async function freshStores(stored: Record<string, unknown> = {}) {
  vi.resetModules()
  fake.store = new MemoryStore(stored)
  bridge.reset()
  setActivePinia(createPinia())
  const { useAnalysisStore } = await import('./analysis')
  const { useErrorStore } = await import('@/features/notifications/store/errors')
  const { useStorageScopeStore } = await import('@/features/storage-scope/store/storage-scope')
  const scope = useStorageScopeStore()
  scope.systemDisk = disk(5)
  return { analysis: useAnalysisStore(), app: useErrorStore(), scope }
}

const calls = bridge.sent.bind(bridge)
const exclusions = (paths: string[]) => ({
  schemaVersion: 2,
  folders: paths.map((path) => ({ path, scopes: ['analysis'] })),
})

describe('disk analysis', () => {
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  })

  it('sends the system disk as null with the excluded folders, and shows a cached root without asking again', async () => {
    const { analysis } = await freshStores({ scanExclusionPreferences: exclusions(['/var/cache']) })
    bridge.reply('analyze_path', (args) => answer(args.path ?? '/', [['home', 10, 1]]))
    await analysis.analyze('  ')
    expect(calls('analyze_path')).toEqual([{ path: null, pathKey: null, refresh: false, excludedPaths: ['/var/cache'] }])
    expect(analysis.result?.root).toBe('/')

    await analysis.openPath('/home')
    await analysis.analyze(null)
    expect(calls('analyze_path')).toHaveLength(2)
    expect(analysis.result?.root).toBe('/')

    await analysis.analyze('/', { refresh: true })
    expect(calls('analyze_path').at(-1)).toEqual({ path: '/', pathKey: null, refresh: true, excludedPaths: ['/var/cache'] })
    // Analysing again dropped the folders inside the root too.
    await analysis.openPath('/home')
    expect(calls('analyze_path')).toHaveLength(4)
  })

  it('drops every cached result when the excluded folders changed since they were made', async () => {
    const { analysis } = await freshStores()
    bridge.reply('analyze_path', (args) => answer(args.path!))
    await analysis.analyze('/data')
    await fake.store.set('scanExclusionPreferences', exclusions(['/data/vm']))
    await analysis.analyze('/data')
    expect(calls('analyze_path').map((a) => a.excludedPaths)).toEqual([[], ['/data/vm']])
  })

  it('ignores an answer when the excluded folders changed while it ran', async () => {
    const { analysis, scope } = await freshStores()
    const pending = deferred<AnalysisResult>()
    bridge.reply('analyze_path', () => pending.promise)
    const run = analysis.analyze('/data')
    await waitFor(() => expect(calls('analyze_path')).toHaveLength(1))
    await scope.saveExclusions([{ path: '/data/tmp', scopes: ['analysis'] }])
    pending.resolve(answer('/data'))
    await run
    expect(analysis.result).toBeUndefined()
    expect(analysis.scanning).toBe(false)
  })

  it('tells the back end to cancel only once the scan was sent, and shows no error for a cancelled scan', async () => {
    const { analysis, app } = await freshStores()
    const slowStore = deferred<void>()
    const originalGet = fake.store.get.bind(fake.store)
    fake.store.get = async <T,>(key: string) => {
      await slowStore.promise
      return originalGet<T>(key)
    }
    const early = analysis.analyze('/a')
    await analysis.cancel()
    slowStore.resolve()
    await early
    expect(calls('cancel_analysis')).toHaveLength(0)
    expect(calls('analyze_path')).toHaveLength(0)
    expect(analysis.scanning).toBe(false)

    const pending = deferred<AnalysisResult>()
    bridge.reply('analyze_path', () => pending.promise)
    const late = analysis.analyze('/a')
    await waitFor(() => expect(calls('analyze_path')).toHaveLength(1))
    await analysis.cancel()
    expect(calls('cancel_analysis')).toHaveLength(1)
    pending.reject({ code: 'operationCancelled', retryable: false, details: { operation: 'analyze_path' } })
    await late
    expect(app.hasError).toBe(false)
    expect(analysis.scanning).toBe(false)
  })

  it('shows progress of the running scan only and reports a failure', async () => {
    const { analysis, app } = await freshStores()
    const pending = deferred<AnalysisResult>()
    bridge.reply('analyze_path', () => pending.promise)
    const run = analysis.analyze('/a')
    await waitFor(() => expect(bridge.listeners.has('analysis-progress')).toBe(true))
    bridge.emit('analysis-progress', progress(40))
    expect(analysis.progress).toMatchObject({ itemsScanned: 40 })
    pending.reject({ code: 'permissionDenied', retryable: false, details: { operation: 'analyze_path' } })
    await run
    expect(app.errorCode).toBe('permissionDenied')
    expect(bridge.listeners.has('analysis-progress')).toBe(false)
  })

  it('after a deletion, shrinks the shown result, asks for the parent again and refreshes the system disk', async () => {
    const { analysis } = await freshStores()
    let deleted = false
    bridge
      .reply('analyze_path', (args) =>
        (args.path ?? args.pathKey) === '/home'
          ? deleted
            ? answer('/home', [['ada', 300, 27], ['bob', 100, 10]], 3)
            : answer('/home', [['ada', 900, 30], ['bob', 100, 10]], 1)
          : answer('/home/ada', [['Videos', 600, 3], ['notes', 300, 27]], 2),
      )
      .reply('delete_analysis_entry_permanently', (args) => {
        deleted = true
        return { removedPath: args.selectedPath, releasedBytes: 600, removedFileCount: 3 }
      })
      .reply('get_system_disk', disk(9))
    await analysis.analyze('/home')
    await analysis.openPath('/home/ada')
    expect(await analysis.deleteEntry(analysis.result!.entries[0]!)).toBe(true)
    expect(analysis.result).toMatchObject({ totalBytes: 300, entries: [{ name: 'notes' }] })
    await waitFor(() => expect(calls('get_system_disk')).toHaveLength(1))

    // The parent's result ended with the deletion: its folder is asked for again, and a deletion
    // there names the new result.
    await analysis.step(-1)
    expect(calls('analyze_path').at(-1)).toEqual({ path: null, pathKey: '/home', refresh: false, excludedPaths: [] })
    expect(analysis.result).toMatchObject({ scanId: 3, root: '/home', totalBytes: 400 })
    await analysis.deleteEntry(analysis.result!.entries[1]!)
    expect(calls('delete_analysis_entry_permanently')).toEqual([
      { scanId: 2, selectedPath: '/home/ada/Videos', entryKey: '/home/ada/Videos' },
      { scanId: 3, selectedPath: '/home/bob', entryKey: '/home/bob' },
    ])
  })

  it('says a result has ended, and asks for its folder again the next time it is shown', async () => {
    const { analysis, app } = await freshStores()
    let scans = 0
    bridge
      .reply('analyze_path', (args) => answer(args.path ?? args.pathKey!, [['a', 5, 1]], ++scans))
      .reply('delete_analysis_entry_permanently', () => {
        throw { code: 'operationFailed', retryable: false, details: { operation: 'delete_analysis_entry_permanently', reason: 'analysisResultEnded' } }
      })
    await analysis.analyze('/r')
    await analysis.openPath('/r/a')
    await analysis.step(-1)
    expect(await analysis.deleteEntry(analysis.result!.entries[0]!)).toBe(false)
    expect(app.errorReason).toBe('analysisResultEnded')
    await analysis.step(1)
    await analysis.step(-1)
    expect(calls('analyze_path')).toHaveLength(3)
    expect(analysis.result).toMatchObject({ root: '/r', scanId: 3 })
  })
})

describe('entries shown with the same text', () => {
  it('are deleted, opened and revealed by their own key, and deleting one keeps the other shown', async () => {
    const { analysis } = await freshStores()
    const twins = answer('/r', [['p\uFFFD', 500, 1], ['p\uFFFD', 10, 1]], 7)
    twins.entries[0]!.entryKey = '/r/p\uFFFD'
    twins.entries[1]!.entryKey = '/r/p%FF'
    bridge
      .reply('analyze_path', twins)
      .reply('delete_analysis_entry_permanently', (args) => ({ removedPath: args.selectedPath, releasedBytes: 10, removedFileCount: 1 }))
    await analysis.analyze('/r')
    const small = analysis.result!.entries[1]!
    await analysis.openEntry(small)
    await analysis.revealEntry(small)
    const sent = { selectedPath: '/r/p\uFFFD', entryKey: '/r/p%FF' }
    expect(calls('open_analysis_entry')).toEqual([{ scanId: 7, ...sent }])
    expect(calls('reveal_in_file_manager')).toEqual([{ scanId: 7, path: sent.selectedPath, entryKey: sent.entryKey }])

    expect(await analysis.deleteEntry(small)).toBe(true)
    expect(calls('delete_analysis_entry_permanently')).toEqual([{ scanId: 7, ...sent }])
    expect(analysis.result).toMatchObject({ totalBytes: 500, entries: [{ entryKey: '/r/p\uFFFD', bytes: 500 }] })
  })
})

describe('folders reached from a result', () => {
  it('are analysed by key, never by their shown text, and Back and the breadcrumb go by key too', async () => {
    const { analysis } = await freshStores()
    const keyed = (root: string, rootKey: string, bytes: number, scanId: number) => ({
      ...answer(root, [['inner', bytes, 1]], scanId),
      rootKey,
    })
    const twins = { ...answer('/r', [['p\uFFFD', 500, 1], ['p\uFFFD', 10, 1]], 1), rootKey: '/r' }
    twins.entries[0]!.entryKey = '/r/p\uFFFD'
    twins.entries[1]!.entryKey = '/r/p%FF'
    const byKey: Record<string, AnalysisResult> = {
      '/r/p\uFFFD': keyed('/r/p\uFFFD', '/r/p\uFFFD', 500, 2),
      '/r/p%FF': keyed('/r/p\uFFFD', '/r/p%FF', 10, 3),
      '/r': twins,
    }
    bridge.reply('analyze_path', (args) => (args.pathKey ? byKey[args.pathKey]! : twins))
    await analysis.analyze('/r')
    const [large, small] = analysis.result!.entries
    await analysis.openFolder(small!)
    expect(analysis.result).toMatchObject({ scanId: 3, totalBytes: 10 })
    await analysis.step(-1)
    await analysis.openFolder(large!)
    expect(analysis.result).toMatchObject({ scanId: 2, totalBytes: 500 })
    // The typed root goes by its text; the folders opened from it by their keys.
    expect(calls('analyze_path')).toEqual([
      { path: '/r', pathKey: null, refresh: false, excludedPaths: [] },
      { path: null, pathKey: '/r/p%FF', refresh: false, excludedPaths: [] },
      { path: null, pathKey: '/r/p\uFFFD', refresh: false, excludedPaths: [] },
    ])

    // Back to the twin shown with the same text comes from the cache by its key.
    await analysis.step(-1)
    await analysis.step(-1)
    await analysis.openPath('/r/p\uFFFD', '/r/p%FF')
    expect(analysis.result).toMatchObject({ scanId: 3, totalBytes: 10 })
    await analysis.refreshShown()
    expect(calls('analyze_path').at(-1)).toEqual({ path: null, pathKey: '/r/p%FF', refresh: true, excludedPaths: [] })
    expect(analysis.trail?.keys).toEqual(['/r', '/r/p%FF'])
  })
})

describe('folder trail of the analysis', () => {
  it('keeps the twin of a deleted folder on the trail and in the cache', async () => {
    const { analysis } = await freshStores()
    const twins = { ...answer('/r', [['p\uFFFD', 500, 1], ['p\uFFFD', 10, 1]], 1), rootKey: '/r' }
    twins.entries[0]!.entryKey = '/r/p\uFFFD'
    twins.entries[1]!.entryKey = '/r/p%FF'
    const inside = { ...answer('/r/p\uFFFD', [['inner', 500, 1]], 2), rootKey: '/r/p\uFFFD' }
    bridge
      .reply('analyze_path', (args) => (args.pathKey === '/r/p\uFFFD' ? inside : twins))
      .reply('delete_analysis_entry_permanently', (args) => ({ removedPath: args.selectedPath, releasedBytes: 10, removedFileCount: 1 }))
    await analysis.analyze('/r')
    await analysis.openFolder(analysis.result!.entries[0]!)
    await analysis.step(-1)
    expect(await analysis.deleteEntry(analysis.result!.entries[1]!)).toBe(true)

    expect(analysis.canGoForward).toBe(true)
    await analysis.step(1)
    expect(analysis.result).toMatchObject({ scanId: 2, rootKey: '/r/p\uFFFD' })
    expect(calls('analyze_path')).toHaveLength(2)
  })

  it('stays on the shown folder when the folder stepped back to can no longer be analysed', async () => {
    const { analysis } = await freshStores()
    bridge.reply('analyze_path', (args) => {
      const folder = args.pathKey ?? args.path!
      if (folder === '/r' && calls('analyze_path').length > 2) {
        throw { code: 'operationFailed', retryable: false, details: { operation: 'analyze_path' } }
      }
      return answer(folder, [['a', 1, 1]])
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await analysis.analyze('/r', { trail: 'root' })
    await analysis.openPath('/r/a')
    await analysis.analyze('/r', { refresh: true, trail: 'none' }).catch(() => undefined)
    // The refresh dropped the cached root and failed; stepping back has to ask again and fails too.
    await analysis.step(-1)
    expect(analysis.trail).toEqual({ paths: ['/r', '/r/a'], keys: ['/r', '/r/a'], index: 1 })
    expect(analysis.canGoBack).toBe(true)
  })
})
