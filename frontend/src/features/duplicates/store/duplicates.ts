import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'
import { acceptCommandError } from '@/shared/command-error'
import type { DuplicateFileGroupsEvent, PermanentDeleteFailure, ScanProgress } from '@/shared/contract'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import type { KeeperRule } from '@/features/settings/model/settings'
import { useSettingsStore } from '@/features/settings/store/settings'
import type { FileCategory } from '@/features/storage-results/model/file-categories'
import { sameFolderSet, sameFolders } from '@/features/storage-results/model/result-scope'
import {
  deleteListed,
  type DeletionOutcome,
  type ListedDeletion,
  type RunningDeletion,
} from '@/features/storage-results/store/deletion'
import { uniquePaths } from '@/features/storage-scope/model/scan-locations'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import {
  cancelDuplicateFiles,
  deleteDuplicateFiles,
  duplicateGroupPage,
  findDuplicateFiles,
  listenToGroups,
  listenToProgress,
  openDuplicateFile,
  revealDuplicateFile,
} from '../api/duplicates-api'
import {
  acceptBatch,
  afterDeletion,
  canTick,
  duplicateLocations,
  exhaustedGroups,
  freshStream,
  inGroupCategory,
  mergeGroups,
  smartSelect,
  toggleGroupSelection,
  type DuplicateFileEntry,
  type DuplicateFileGroup,
  type DuplicateFileScanResult,
} from '../model/duplicates-model'

const log = createLogger('duplicate-files')

export type { DeletionOutcome }

/** What a scan was asked with: a new scan keeps the shown result only when these are the same. */
interface ScanScopeUsed {
  roots: string[]
  protectedRoots: string[]
  exclusions: string[]
}

/** The totals shown while a scan runs, from its group announcements. */
export interface RunningTotals {
  groupCount: number
  fileCount: number
  totalBytes: number
  reclaimableBytes: number
}

function sameScope(a: ScanScopeUsed | undefined, b: ScanScopeUsed): boolean {
  return (
    a !== undefined &&
    sameFolders(a.roots, b.roots) &&
    sameFolders(a.protectedRoots, b.protectedRoots) &&
    sameFolders(a.exclusions, b.exclusions)
  )
}

export const useDuplicatesStore = defineStore('duplicate-files', () => {
  const result = shallowRef<DuplicateFileScanResult | undefined>(undefined)
  /** Every group held: the answer's, the pages read since, and while scanning the announced ones. */
  const groups = shallowRef<DuplicateFileGroup[]>([])
  /** Where the next page starts; null when no page is left. */
  const nextOffset = ref<number | null>(null)
  /** How many of the shown result's groups deletions have left without a second copy. */
  const resolvedGroupCount = ref(0)
  /** The scan's answer arrived; announcements after it are ignored. */
  const complete = ref(false)
  /** A page could not be read: the list lacks groups the result has. */
  const incomplete = ref(false)
  const running = shallowRef<RunningTotals | undefined>(undefined)
  const scanning = ref(false)
  const cancelling = ref(false)
  const deleting = ref(false)
  const deletion = shallowRef<RunningDeletion | undefined>(undefined)
  /** The copies the last deletion could not delete, each with why; cleared by the next one or a scan. */
  const failures = shallowRef<PermanentDeleteFailure[]>([])
  const paging = ref(false)
  const progress = shallowRef<ScanProgress | undefined>(undefined)
  const category = ref<FileCategory>('all')
  /** Selected copies by their keys. */
  const selection = ref<Set<string>>(new Set())
  /**
   * The keeper rule Smart Select applied to the whole result: every group read after it is
   * selected by it as it arrives. It ends with the selection, a deletion or another result.
   */
  const standingRule = ref<KeeperRule | undefined>(undefined)
  const scopeUsed = shallowRef<ScanScopeUsed | undefined>(undefined)
  /** The minimum size the shown result was found with. */
  const resultMinimum = ref<number | undefined>(undefined)
  /** A shown result was dropped because other locations were chosen: a scan is needed. */
  const locationsChanged = ref(false)
  let scanNumber = 0

  const busy = computed(() => scanning.value || deleting.value)
  const minimumBytes = computed(() => useSettingsStore().settings.duplicateFileMinimumBytes)
  const keeperRule = computed(() => useSettingsStore().settings.duplicateKeeperRule)
  const resultExclusions = computed(() => scopeUsed.value?.exclusions ?? [])
  /** A minimum raised since the scan narrows the shown groups at once; a lowered one needs a scan. */
  const narrowed = computed(() => resultMinimum.value !== undefined && minimumBytes.value > resultMinimum.value)
  const needsRescan = computed(() => resultMinimum.value !== undefined && minimumBytes.value < resultMinimum.value)
  const shows = (group: DuplicateFileGroup) => !narrowed.value || (group.entries[0]?.bytes ?? 0) >= minimumBytes.value
  const shownGroups = computed(() => (narrowed.value ? groups.value.filter(shows) : groups.value))
  /** Smart Select could not reach every group yet: some pages are still to be read. */
  const ruleCoversLoadedOnly = computed(() => standingRule.value !== undefined && nextOffset.value !== null)

  const locations = computed(() => {
    const chosen = useStorageScopeStore().locations
    return duplicateLocations(uniquePaths(chosen.selectedPaths['duplicate-files']), chosen.duplicateFileProtectedPaths)
  })

  const selectedEntries = computed(() =>
    groups.value.flatMap((g) => g.entries.filter((e) => selection.value.has(e.entryKey))),
  )
  const exhausted = computed(() => exhaustedGroups(groups.value, selection.value))

  function clearShown(): void {
    result.value = undefined
    failures.value = []
    resolvedGroupCount.value = 0
    groups.value = []
    nextOffset.value = null
    complete.value = false
    incomplete.value = false
    selection.value = new Set()
    standingRule.value = undefined
    scopeUsed.value = undefined
    resultMinimum.value = undefined
  }

  // A result stays only while it answers the locations chosen and how each is protected: groups
  // of other folders would be taken for the new ones', and a copy in a folder protected since the
  // scan must not stay deletable.
  watch([locations, scopeUsed, scanning], () => {
    const used = scopeUsed.value
    if (!used || scanning.value) return
    const chosen = locations.value
    const protectedRoots = chosen.filter((l) => l.state !== 'cleanable').map((l) => l.path)
    if (sameFolderSet(used.roots, chosen.map((l) => l.path)) && sameFolderSet(used.protectedRoots, protectedRoots)) return
    log.info('stale_scan_result_ignored', { operation: 'choose_scan_locations', rootCount: chosen.length })
    clearShown()
    locationsChanged.value = true
  })

  /** Keeps the selected keys that still name a shown copy: a hidden copy is never deleted. */
  function pruneSelection(): void {
    const held = new Set(shownGroups.value.flatMap((g) => g.entries.map((e) => e.entryKey)))
    selection.value = new Set([...selection.value].filter((key) => held.has(key)))
  }

  async function scan(): Promise<void> {
    const chosen = locations.value
    if (busy.value || chosen.length === 0) return
    const number = ++scanNumber
    scanning.value = true
    cancelling.value = false
    progress.value = undefined
    running.value = undefined
    locationsChanged.value = false
    let kept: { groups: DuplicateFileGroup[]; complete: boolean } | undefined
    const threshold = minimumBytes.value
    // Whatever arrives for this scan after the user chose another minimum is of no use.
    const outdated = () => number !== scanNumber || minimumBytes.value !== threshold
    try {
      const scope = useStorageScopeStore()
      await scope.loadExclusions()
      const excludedPaths = scope.excludedPaths('duplicateFiles')
      const used: ScanScopeUsed = {
        roots: chosen.map((l) => l.path),
        protectedRoots: chosen.filter((l) => l.state !== 'cleanable').map((l) => l.path),
        exclusions: excludedPaths,
      }
      if (!sameScope(scopeUsed.value, used)) clearShown()
      kept = { groups: groups.value, complete: complete.value }
      complete.value = false
      const stream = freshStream()
      const onProgress = (payload: ScanProgress) => {
        if (outdated() || (stream.operationId !== undefined && payload.operationId !== stream.operationId)) return
        progress.value = payload
      }
      const onGroups = (batch: DuplicateFileGroupsEvent) => {
        if (outdated() || !acceptBatch(stream, batch)) return
        groups.value = mergeGroups(groups.value, batch.groups)
        running.value = {
          groupCount: batch.foundGroupCount,
          fileCount: batch.foundFileCount,
          totalBytes: batch.foundTotalBytes,
          reclaimableBytes: batch.foundReclaimableBytes,
        }
      }
      const answer = await listenDuring([() => listenToProgress(onProgress), () => listenToGroups(onGroups)], () => {
        log.info('scan_requested', { roots: used.roots.slice(0, 8), rootCount: used.roots.length })
        return findDuplicateFiles({
          locations: chosen.map((l) => ({ path: l.path, mode: l.state === 'cleanable' ? 'cleanable' : 'protected' })),
          minimumBytes: threshold,
          excludedPaths,
        })
      })
      if (number !== scanNumber) return
      stream.complete = true
      if (outdated()) {
        log.info('stale_scan_result_ignored', { operation: 'find_duplicate_files', minimumBytes: threshold })
        clearShown()
        return
      }
      result.value = answer
      resolvedGroupCount.value = 0
      standingRule.value = undefined
      groups.value = mergeGroups(answer.groups, [])
      nextOffset.value = groups.value.length < answer.totalGroupCount ? groups.value.length : null
      complete.value = true
      incomplete.value = false
      scopeUsed.value = used
      resultMinimum.value = threshold
      pruneSelection()
    } catch (error) {
      if (number !== scanNumber) return
      // Groups announced by a scan that did not finish are no result: the shown one stays as it was.
      if (kept) {
        groups.value = kept.groups
        complete.value = kept.complete
      }
      if (acceptCommandError(error)?.code === 'operationCancelled') return
      log.error('operation_failed', { operation: 'find_duplicate_files', error })
      useErrorStore().reportError(error)
    } finally {
      if (number === scanNumber) {
        scanning.value = false
        cancelling.value = false
        progress.value = undefined
        running.value = undefined
      }
    }
  }

  async function cancel(): Promise<void> {
    if (!scanning.value || cancelling.value) return
    cancelling.value = true
    try {
      await cancelDuplicateFiles()
    } catch (error) {
      log.error('operation_failed', { operation: 'cancel_duplicate_files', error })
      useErrorStore().reportError(error)
    }
  }

  /** The running page reading goes on to the last page: Load All, or Smart Select, asked for it. */
  let readingAll = false

  /**
   * Reads further pages of the result's groups: one page that adds a group of the chosen
   * category (pages adding none are read on), or every page when `all` is asked for. Asked for
   * every page while pages are being read, the running reading goes on to the end.
   */
  async function loadMore(all = false): Promise<void> {
    if (paging.value) {
      readingAll ||= all
      return
    }
    const shown = result.value
    if (!shown || nextOffset.value === null) return
    paging.value = true
    readingAll = all
    try {
      while (nextOffset.value !== null) {
        const page = await duplicateGroupPage(shown.scanId, nextOffset.value)
        if (page.scanId !== shown.scanId || result.value?.scanId !== shown.scanId) break
        incomplete.value = false
        const known = new Set(groups.value.map((g) => g.hash))
        const added = page.groups.filter((g) => !known.has(g.hash))
        groups.value = mergeGroups(groups.value, added)
        const rule = standingRule.value
        if (rule) selection.value = new Set([...selection.value, ...smartSelect(added.filter(shows), rule)])
        nextOffset.value = page.nextOffset
        if (!readingAll && added.some((g) => inGroupCategory(g, category.value))) break
      }
    } catch (error) {
      incomplete.value = true
      log.error('operation_failed', { operation: 'get_duplicate_file_groups', error })
      useErrorStore().reportError(error)
    } finally {
      paging.value = false
      readingAll = false
    }
  }

  /** Narrows the list to a category; with none of it held yet, reads on until one arrives. */
  async function chooseCategory(next: FileCategory): Promise<void> {
    category.value = next
    if (!groups.value.some((g) => inGroupCategory(g, next))) await loadMore()
  }

  async function changeMinimum(bytes: number): Promise<void> {
    const settings = useSettingsStore()
    if (bytes === settings.settings.duplicateFileMinimumBytes) return
    try {
      await settings.saveSettings({ ...settings.settings, duplicateFileMinimumBytes: bytes })
    } catch {
      return // the settings store has reported it
    }
    pruneSelection()
  }

  /** Ticks or unticks one copy; a protected copy or the last unticked copy of a group is refused. */
  function toggle(group: DuplicateFileGroup, entry: DuplicateFileEntry): void {
    const next = new Set(selection.value)
    if (next.has(entry.entryKey)) next.delete(entry.entryKey)
    else if (canTick(selection.value, group, entry)) next.add(entry.entryKey)
    else return
    selection.value = next
  }

  function clearSelection(): void {
    selection.value = new Set()
    standingRule.value = undefined
  }

  async function rememberKeeperRule(rule: KeeperRule): Promise<void> {
    const settings = useSettingsStore()
    if (rule === settings.settings.duplicateKeeperRule) return
    try {
      await settings.saveSettings({ ...settings.settings, duplicateKeeperRule: rule })
    } catch {
      // the settings store has reported it; the selection stands
    }
  }

  /**
   * Applies a keeper rule to the whole result, not only to the groups read so far: the held
   * groups at once, then the remaining pages as they are read. What the page then counts as
   * selected is exactly what a deletion sends. Where a page cannot be read, the rule stays and
   * selects the groups of every page read later. Keeps the rule as the setting for next time.
   */
  async function smartSelectAll(rule: KeeperRule = keeperRule.value): Promise<void> {
    standingRule.value = rule
    selection.value = smartSelect(shownGroups.value, rule)
    const saving = rememberKeeperRule(rule)
    await loadMore(true)
    await saving
  }

  function selectGroupCopies(group: DuplicateFileGroup): void {
    selection.value = toggleGroupSelection(selection.value, group, keeperRule.value)
  }

  const listed: ListedDeletion = {
    deleting,
    deletion,
    scope: 'duplicateFiles',
    exclusions: () => resultExclusions.value,
    log,
    operation: 'delete_duplicate_files_permanently',
    drop: () => clearShown(),
  }

  /** Deletes copies of the shown result for good (see `deleteListed`). */
  async function deleteEntries(entries: readonly DuplicateFileEntry[]): Promise<DeletionOutcome | undefined> {
    const shown = result.value
    if (!shown || busy.value || entries.length === 0) return undefined
    failures.value = []
    return deleteListed(
      listed,
      entries,
      () => deleteDuplicateFiles(shown.scanId, entries),
      (answer) => {
        standingRule.value = undefined
        failures.value = answer.failed
        // A copy that stayed is no longer ticked: the page says why it stayed instead.
        const stayed = new Set(answer.failed.map((f) => f.path))
        const unticked = entries.filter((e) => stayed.has(e.path)).map((e) => e.entryKey)
        if (unticked.length > 0) selection.value = new Set([...selection.value].filter((key) => !unticked.includes(key)))
        if (result.value?.scanId !== shown.scanId) return
        const next = afterDeletion({ result: result.value, groups: groups.value, nextOffset: nextOffset.value }, answer.removedKeys)
        resolvedGroupCount.value += result.value.totalGroupCount - next.result.totalGroupCount
        result.value = next.result
        groups.value = next.groups
        nextOffset.value = next.nextOffset
        pruneSelection()
      },
    )
  }

  function deleteSelected(): Promise<DeletionOutcome | undefined> {
    if (exhausted.value > 0) return Promise.resolve(undefined)
    return deleteEntries(selectedEntries.value)
  }

  async function openEntry(entry: DuplicateFileEntry): Promise<void> {
    const shown = result.value
    if (!shown || busy.value) return
    try {
      await openDuplicateFile(shown.scanId, entry)
    } catch (error) {
      log.error('operation_failed', { operation: 'open_duplicate_file_entry', error })
      useErrorStore().reportError(error)
    }
  }

  async function revealEntry(entry: DuplicateFileEntry): Promise<void> {
    const shown = result.value
    if (!shown) return
    try {
      await revealDuplicateFile(shown.scanId, entry)
    } catch (error) {
      log.error('operation_failed', { operation: 'reveal_in_file_manager', error })
      useErrorStore().reportError(error)
    }
  }

  return {
    result,
    groups,
    nextOffset,
    resolvedGroupCount,
    complete,
    incomplete,
    running,
    scanning,
    cancelling,
    deleting,
    deletion,
    failures,
    paging,
    progress,
    category,
    selection,
    standingRule,
    ruleCoversLoadedOnly,
    locationsChanged,
    busy,
    minimumBytes,
    keeperRule,
    resultExclusions,
    narrowed,
    needsRescan,
    shownGroups,
    locations,
    selectedEntries,
    exhausted,
    scan,
    cancel,
    loadMore,
    chooseCategory,
    changeMinimum,
    toggle,
    clearSelection,
    smartSelectAll,
    selectGroupCopies,
    deleteEntries,
    deleteSelected,
    openEntry,
    revealEntry,
  }
})
