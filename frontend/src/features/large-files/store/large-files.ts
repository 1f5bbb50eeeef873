import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'
import { acceptCommandError } from '@/shared/command-error'
import type { LargeFileScanMode, PermanentDeleteFailure, ScanProgress } from '@/shared/contract'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useSettingsStore } from '@/features/settings/store/settings'
import {
  deleteListed,
  type DeletionOutcome,
  type ListedDeletion,
  type RunningDeletion,
} from '@/features/storage-results/store/deletion'
import { sameFolderSet } from '@/features/storage-results/model/result-scope'
import { uniquePaths } from '@/features/storage-scope/model/scan-locations'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import {
  cancelLargeFiles,
  deleteLargeFiles,
  filterLargeFiles,
  findLargeFiles,
  listenToProgress,
  openLargeFile,
  revealLargeFile,
} from '../api/large-files-api'
import {
  resultAfterDeletion,
  selectionWithin,
  type LargeFileEntry,
  type LargeFileScanResult,
} from '../model/large-files-model'

const log = createLogger('large-files')

export type { DeletionOutcome }

export const useLargeFilesStore = defineStore('large-files', () => {
  const result = shallowRef<LargeFileScanResult | undefined>(undefined)
  /** The excluded folders the shown result was made with. */
  const resultExclusions = ref<string[]>([])
  const scanMode = ref<LargeFileScanMode>('complete')
  const scanning = ref(false)
  const cancelling = ref(false)
  const deleting = ref(false)
  const deletion = shallowRef<RunningDeletion | undefined>(undefined)
  const progress = shallowRef<ScanProgress | undefined>(undefined)
  /** Selected files by their keys. */
  const selection = ref<Set<string>>(new Set())
  /** The files the last deletion could not delete, each with why; cleared by the next scan. */
  const failures = shallowRef<readonly PermanentDeleteFailure[]>([])
  /** The folders the shown result was asked for. */
  const resultRoots = ref<string[]>([])
  /** A shown result was dropped because other locations were chosen: a scan is needed. */
  const locationsChanged = ref(false)
  let scanNumber = 0

  const busy = computed(() => scanning.value || deleting.value)
  const minimumBytes = computed(() => useSettingsStore().settings.largeFileMinimumBytes)

  /**
   * The chosen folders; else the last result's; else where the back end says the user's files are
   * (an ordinary user's home: on the whole system disk most files listed would be other users',
   * which the user may not delete); else the system disk.
   */
  const locations = computed<string[]>(() => {
    const scope = useStorageScopeStore()
    const chosen = scope.locations.selectedPaths['large-files']
    if (chosen.length > 0) return uniquePaths(chosen)
    if (result.value && result.value.roots.length > 0) return uniquePaths(result.value.roots)
    if (scope.largeFileDefaults.length > 0) return uniquePaths(scope.largeFileDefaults)
    const disk = scope.systemDisk?.mountPoint
    return disk ? [disk] : []
  })

  const selectedEntries = computed(() =>
    (result.value?.entries ?? []).filter((entry) => selection.value.has(entry.entryKey)),
  )

  function show(next: LargeFileScanResult | undefined, exclusions: string[]): void {
    result.value = next
    resultExclusions.value = exclusions
    selection.value = selectionWithin(selection.value, next)
  }

  // A result stays only while it answers the locations chosen: files listed for other folders
  // would be taken for the new ones' (and could be deleted from there).
  watch(
    [() => useStorageScopeStore().locations.selectedPaths['large-files'], result, scanning],
    ([chosen]) => {
      if (!result.value || scanning.value || chosen.length === 0) return
      if (sameFolderSet(chosen, resultRoots.value)) return
      log.info('stale_scan_result_ignored', { operation: 'choose_scan_locations', rootCount: chosen.length })
      show(undefined, [])
      locationsChanged.value = true
    },
  )

  async function scan(): Promise<void> {
    const roots = locations.value
    if (busy.value || roots.length === 0) return
    const number = ++scanNumber
    scanning.value = true
    cancelling.value = false
    progress.value = undefined
    locationsChanged.value = false
    failures.value = []
    try {
      const scope = useStorageScopeStore()
      await scope.loadExclusions()
      const excludedPaths = scope.excludedPaths('largeFiles')
      const onProgress = (payload: ScanProgress) => {
        if (number === scanNumber) progress.value = payload
      }
      const answer = await listenDuring([() => listenToProgress(onProgress)], () => {
        log.info('scan_requested', { roots: roots.slice(0, 8), rootCount: roots.length, mode: scanMode.value })
        return findLargeFiles({ roots, minimumBytes: minimumBytes.value, scanMode: scanMode.value, excludedPaths })
      })
      if (number === scanNumber) {
        resultRoots.value = roots
        show(answer, excludedPaths)
      }
    } catch (error) {
      if (acceptCommandError(error)?.code === 'operationCancelled') return
      log.error('operation_failed', { operation: 'find_large_files', error })
      useErrorStore().reportError(error)
    } finally {
      if (number === scanNumber) {
        scanning.value = false
        cancelling.value = false
        progress.value = undefined
      }
    }
  }

  async function cancel(): Promise<void> {
    if (!scanning.value || cancelling.value) return
    cancelling.value = true
    try {
      await cancelLargeFiles()
    } catch (error) {
      log.error('operation_failed', { operation: 'cancel_large_files', error })
      useErrorStore().reportError(error)
    }
  }

  /**
   * Keeps the new minimum in the settings and narrows the shown result to it without scanning. A
   * late answer is dropped when the minimum or the result changed while it was on its way.
   */
  async function changeMinimum(bytes: number): Promise<void> {
    const settings = useSettingsStore()
    if (bytes === settings.settings.largeFileMinimumBytes) return
    try {
      await settings.saveSettings({ ...settings.settings, largeFileMinimumBytes: bytes })
    } catch {
      return // the settings store has reported it
    }
    const source = result.value
    if (!source) return
    try {
      const answer = await filterLargeFiles(source.scanId, bytes)
      if (settings.settings.largeFileMinimumBytes !== bytes || result.value !== source) {
        log.info('stale_scan_result_ignored', { operation: 'filter_large_files', minimumBytes: bytes })
        return
      }
      show(answer, resultExclusions.value)
    } catch (error) {
      log.error('operation_failed', { operation: 'filter_large_files', error })
      useErrorStore().reportError(error)
    }
  }

  function toggle(entry: LargeFileEntry, selected: boolean): void {
    const next = new Set(selection.value)
    if (selected) next.add(entry.entryKey)
    else next.delete(entry.entryKey)
    selection.value = next
  }

  function setSelection(entries: readonly LargeFileEntry[]): void {
    selection.value = new Set(entries.map((e) => e.entryKey))
  }

  const listed: ListedDeletion = {
    deleting,
    deletion,
    scope: 'largeFiles',
    exclusions: () => resultExclusions.value,
    log,
    operation: 'delete_files_permanently',
    drop: () => show(undefined, []),
  }

  /** Deletes files of the shown result for good (see `deleteListed`). */
  async function deleteFiles(entries: readonly LargeFileEntry[]): Promise<DeletionOutcome | undefined> {
    const shown = result.value
    if (!shown || busy.value || entries.length === 0) return undefined
    return deleteListed(
      listed,
      entries,
      () => deleteLargeFiles(shown.scanId, entries),
      (answer) => {
        failures.value = answer.failed
        if (result.value?.scanId === shown.scanId) show(resultAfterDeletion(result.value, answer), resultExclusions.value)
      },
    )
  }

  function dismissFailures(): void {
    failures.value = []
  }

  function openEntry(entry: LargeFileEntry): Promise<void> {
    const shown = result.value
    if (!shown || busy.value) return Promise.resolve()
    return openLargeFile(shown.scanId, entry).then(
      () => undefined,
      (error: unknown) => {
        log.error('operation_failed', { operation: 'open_large_file_entry', error })
        useErrorStore().reportError(error)
      },
    )
  }

  function revealEntry(entry: LargeFileEntry): Promise<void> {
    const shown = result.value
    if (!shown) return Promise.resolve()
    return revealLargeFile(shown.scanId, entry).then(
      () => undefined,
      (error: unknown) => {
        log.error('operation_failed', { operation: 'reveal_in_file_manager', error })
        useErrorStore().reportError(error)
      },
    )
  }

  return {
    result,
    resultExclusions,
    scanMode,
    scanning,
    cancelling,
    deleting,
    deletion,
    progress,
    selection,
    failures,
    locationsChanged,
    busy,
    minimumBytes,
    locations,
    selectedEntries,
    scan,
    cancel,
    changeMinimum,
    toggle,
    setSelection,
    deleteFiles,
    dismissFailures,
    openEntry,
    revealEntry,
  }
})
