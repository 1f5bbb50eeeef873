import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { acceptCommandError, knownReason } from '@/shared/command-error'
import { call, EVENTS, listen, type ScanProgress } from '@/shared/contract'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { normalizePath, samePath } from '@/features/storage-scope/model/scan-locations'
import {
  AnalysisCache,
  isSameFolder,
  openInTrail,
  pruneTrail,
  startTrail,
  stepTrail,
  type AnalysisDeletion,
  type AnalysisEntry,
  type AnalysisResult,
  type FolderTrail,
} from '../model/analysis-model'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'

const log = createLogger('analysis')

function isCancellation(error: unknown): boolean {
  return acceptCommandError(error)?.code === 'operationCancelled'
}

const sameList = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((p, i) => normalizePath(p) === normalizePath(b[i]!))

export const useAnalysisStore = defineStore('analysis', () => {
  const cache = new AnalysisCache()
  /** Excluded folders the cached results were made with. */
  let cacheExclusions: string[] | undefined
  let requestNumber = 0
  let commandSent = false

  const result = shallowRef<AnalysisResult | undefined>(undefined)
  /** The excluded folders of the shown result, for the "Exclusions on" hint. */
  const resultExclusions = ref<string[]>([])
  const trail = ref<FolderTrail | undefined>(undefined)
  const scanning = ref(false)
  const cancelling = ref(false)
  const deleting = ref(false)
  const progress = shallowRef<ScanProgress | undefined>(undefined)
  /** The path asked for by the running scan; null for the system disk. */
  const pendingPath = ref<string | null>(null)

  const busy = computed(() => scanning.value || deleting.value)
  const canGoBack = computed(() => (trail.value?.index ?? 0) > 0)
  const canGoForward = computed(() => trail.value !== undefined && trail.value.index < trail.value.paths.length - 1)
  const analysisRoot = computed(() => trail.value?.paths[0])

  function systemMountPoint(): string | undefined {
    return useStorageScopeStore().systemDisk?.mountPoint
  }

  function show(next: AnalysisResult | undefined, exclusions: string[]): void {
    result.value = next
    resultExclusions.value = exclusions
  }

  /**
   * Shows a folder's analysis: from the cache unless `refresh`, otherwise by asking the back end.
   * `trailStep` says how the folder enters Back and Forward: a new analysis root, a folder opened
   * below it, or a step along the trail already walked. A folder the page was given by a result
   * comes with its `key` and is analysed by it, never by its shown text (twins share the text).
   */
  // The shown error an analysis reported, taken back by the next one that succeeds: a refusal of
  // an earlier analysis no longer holds once one has been shown.
  let refusalSerial: number | undefined
  function takeBackRefusal(): void {
    if (refusalSerial !== undefined) useErrorStore().clearError(refusalSerial)
    refusalSerial = undefined
  }
  async function analyze(
    requested: string | null,
    options: { refresh?: boolean; trail?: 'root' | 'open' | 'none'; key?: string | null } = {},
  ): Promise<void> {
    if (busy.value) return
    const refresh = options.refresh ?? false
    const trailStep = options.trail ?? 'root'
    const pathKey = options.key ?? null
    const text = pathKey !== null ? (requested ?? '') : (requested?.trim() ?? '')
    const path = text === '' ? null : text
    const number = ++requestNumber
    scanning.value = true
    cancelling.value = false
    commandSent = false
    pendingPath.value = path
    progress.value = undefined
    try {
      const scope = useStorageScopeStore()
      await scope.loadExclusions()
      if (number !== requestNumber) return
      const excludedPaths = scope.excludedPaths('analysis')
      if (cacheExclusions !== undefined && !sameList(cacheExclusions, excludedPaths)) {
        log.info('cache_configuration_changed', { cachedRoots: cache.size })
        cache.clear()
        show(undefined, [])
      }
      cacheExclusions = excludedPaths

      const key = path ?? systemMountPoint()
      if (key !== undefined && refresh) cache.dropTree(key)
      const cached = key !== undefined && !refresh ? cache.get(key, pathKey) : undefined
      if (cached) {
        enter(cached, excludedPaths, trailStep)
        takeBackRefusal()
        return
      }

      const onProgress = (payload: ScanProgress) => {
        if (number === requestNumber) progress.value = payload
      }
      const answer = await listenDuring([() => listen(EVENTS.analysisProgress, (event) => onProgress(event.payload))], async () => {
        // Stopped while the listener was being registered: the command is never sent.
        if (number !== requestNumber) return undefined
        commandSent = true
        log.info('scan_requested', { root: path, refresh, excludedFolders: excludedPaths.length })
        return call('analyze_path', { path: pathKey === null ? path : null, pathKey, refresh, excludedPaths })
      })
      if (answer === undefined || number !== requestNumber) return
      if (!sameList(scope.excludedPaths('analysis'), excludedPaths)) {
        log.info('stale_scan_result_ignored', { root: path })
        return
      }
      const analysed: AnalysisResult = answer
      cache.put(analysed)
      enter(analysed, excludedPaths, trailStep)
      takeBackRefusal()
    } catch (error) {
      if (number !== requestNumber || isCancellation(error)) return
      log.error('operation_failed', { operation: 'analyze_path', error })
      refusalSerial = useErrorStore().reportError(error, pathKey === null && path !== null ? { path } : {})
    } finally {
      if (number === requestNumber) {
        scanning.value = false
        cancelling.value = false
        commandSent = false
        progress.value = undefined
      }
    }
  }

  function enter(shown: AnalysisResult, exclusions: string[], step: 'root' | 'open' | 'none'): void {
    show(shown, exclusions)
    if (step === 'root' || trail.value === undefined) trail.value = startTrail(shown.root, shown.rootKey)
    else if (step === 'open') trail.value = openInTrail(trail.value, shown.root, shown.rootKey)
  }

  /** Stops the running analysis; the back end is told only once it has been asked. */
  async function cancel(): Promise<void> {
    if (!scanning.value) return
    if (!commandSent) {
      requestNumber += 1
      scanning.value = false
      progress.value = undefined
      log.info('scan_cancelled_before_start')
      return
    }
    cancelling.value = true
    try {
      await call('cancel_analysis')
    } catch (error) {
      log.error('operation_failed', { operation: 'cancel_analysis', error })
      useErrorStore().reportError(error)
    }
  }

  function openFolder(entry: AnalysisEntry): Promise<void> {
    if (!entry.isDirectory) return Promise.resolve()
    return analyze(entry.path, { trail: 'open', key: entry.entryKey })
  }

  /** Opens a folder of the breadcrumb; `key` is cut from the shown folder's key. */
  function openPath(path: string, key: string | null = null): Promise<void> {
    return analyze(path, { trail: 'open', key })
  }

  async function step(direction: -1 | 1): Promise<void> {
    if (!trail.value || busy.value) return
    const next = stepTrail(trail.value, direction)
    if (next.index === trail.value.index) return
    await moveAlongTrail(next)
  }

  async function returnToRoot(): Promise<void> {
    if (!trail.value || busy.value || trail.value.index === 0) return
    await moveAlongTrail({ ...trail.value, index: 0 })
  }

  /** Shows another folder of the trail; if it cannot be shown, the trail stays where it was. */
  async function moveAlongTrail(next: FolderTrail): Promise<void> {
    const previous = trail.value
    const path = next.paths[next.index]!
    const key = next.keys[next.index] ?? null
    trail.value = next
    await analyze(path, { trail: 'none', key })
    const shown = result.value
    const reached = shown && (key !== null ? shown.rootKey === key : samePath(shown.root, path))
    if (!reached) trail.value = previous
  }

  /** Analyses the shown folder again, dropping what was cached for it and below it. */
  function refreshShown(): Promise<void> {
    const current = result.value?.root ?? null
    return analyze(current, { refresh: true, trail: result.value ? 'none' : 'root', key: result.value?.rootKey ?? null })
  }

  /** Deletes one entry for good and brings every cached result in line with it. */
  async function deleteEntry(entry: AnalysisEntry): Promise<boolean> {
    const shown = result.value
    if (!shown || busy.value) return false
    deleting.value = true
    try {
      const answer = await call('delete_analysis_entry_permanently', {
        scanId: shown.scanId,
        selectedPath: entry.path,
        entryKey: entry.entryKey,
      })
      const deletion: AnalysisDeletion = { ...answer, entryKey: entry.entryKey }
      cache.applyDeletion(deletion, shown.scanId)
      if (trail.value) trail.value = pruneTrail(trail.value, deletion.removedPath, deletion.entryKey)
      const current = trail.value?.paths[trail.value.index] ?? shown.root
      const currentKey = trail.value ? (trail.value.keys[trail.value.index] ?? null) : shown.rootKey
      const reread = cache.peek(current, currentKey)
      log.info('cache_synced_after_delete', { releasedBytes: deletion.releasedBytes, cachedRoots: cache.size })
      if (reread) show(reread, resultExclusions.value)
      else if (!isSameFolder(current, currentKey, shown.root, shown.rootKey)) {
        deleting.value = false
        await analyze(current, { trail: 'none', key: currentKey })
      }
      void refreshSystemDisk()
      return true
    } catch (error) {
      reportEntryFailure('delete_analysis_entry_permanently', error, shown.scanId)
      return false
    } finally {
      deleting.value = false
    }
  }

  /**
   * Reports a failed action on an entry. A result the back end has ended is forgotten here too, so
   * the folder is analysed again the next time it is shown instead of failing the same way.
   */
  function reportEntryFailure(operation: string, error: unknown, scanId: number): void {
    if (knownReason(acceptCommandError(error)) === 'analysisResultEnded') {
      cache.dropScan(scanId)
      log.info('ended_result_dropped', { operation, scanId })
    } else {
      log.error('operation_failed', { operation, error })
    }
    useErrorStore().reportError(error)
  }

  async function refreshSystemDisk(): Promise<void> {
    try {
      await useStorageScopeStore().refreshSystemDisk()
    } catch (error) {
      log.warn('system_disk_refresh_failed', { error })
    }
  }

  function openEntry(entry: AnalysisEntry): Promise<void> {
    const shown = result.value
    if (!shown) return Promise.resolve()
    return call('open_analysis_entry', {
      scanId: shown.scanId,
      selectedPath: entry.path,
      entryKey: entry.entryKey,
    }).then(
      () => undefined,
      (error: unknown) => reportEntryFailure('open_analysis_entry', error, shown.scanId),
    )
  }

  /** Reveals an entry of the shown analysis, which the back end finds by its key. */
  function revealEntry(entry: AnalysisEntry): Promise<void> {
    const shown = result.value
    if (!shown) return Promise.resolve()
    return call('reveal_in_file_manager', {
      path: entry.path,
      scanId: shown.scanId,
      entryKey: entry.entryKey,
    }).then(
      () => undefined,
      (error: unknown) => reportEntryFailure('reveal_in_file_manager', error, shown.scanId),
    )
  }

  return {
    result,
    resultExclusions,
    trail,
    scanning,
    cancelling,
    deleting,
    progress,
    pendingPath,
    busy,
    canGoBack,
    canGoForward,
    analysisRoot,
    analyze,
    cancel,
    openFolder,
    openPath,
    step,
    returnToRoot,
    refreshShown,
    deleteEntry,
    openEntry,
    revealEntry,
  }
})
