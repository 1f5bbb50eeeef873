import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import {
  call,
  EVENTS,
  listen,
  type ApplicationUninstallBatchPreparation,
  type ApplicationUninstallBatchResult,
  type ApplicationUninstallCandidate,
  type ApplicationUninstallCatalog,
  type ApplicationUninstallCloseProgressEvent,
  type ApplicationUninstallExecutionProgressEvent,
  type ScanProgress,
} from '@/shared/contract'
import { acceptCommandError, knownReason } from '@/shared/command-error'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import {
  DEFAULT_SORT,
  catalogSources,
  nextSort,
  shownCandidates,
  type CatalogFilter,
  type CatalogSort,
  type CatalogSortKey,
  type SourceFilter,
} from '../model/catalog-list'
import {
  isRunning,
  isSelectable,
  previewFailed,
  selectionOf,
  uninstalledApplicationIds,
  type CloseStage,
  type RunPhase,
} from '../model/uninstall-run'
import { useHistoryStore } from '@/features/history/store/history'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import { canRemoveRecord, recordFailureOf, type RecordFailure } from '../model/record-removal'

const log = createLogger('application-uninstall')

export interface RecordRemoval {
  applicationId: string
  name: string
  state: 'confirming' | 'removing' | 'failed'
  failure?: RecordFailure
}

/** The back end decodes at most this many icons per call. */
export const ICON_BATCH_LIMIT = 32

export const useApplicationUninstallStore = defineStore('application-uninstall', () => {
  const catalog = shallowRef<ApplicationUninstallCatalog | null>(null)
  const scanning = ref(false)
  const cancelling = ref(false)
  const progress = shallowRef<ScanProgress | undefined>()
  const showSystem = ref(false)
  const filter = ref<CatalogFilter>('all')
  const source = ref<SourceFilter>('all')
  const search = ref('')
  const sort = ref<CatalogSort>(DEFAULT_SORT)
  const expandedId = ref<string | null>(null)
  const icons = shallowRef(new Map<string, string>())
  const selected = shallowRef(new Set<string>())
  const phase = ref<RunPhase>('idle')
  const preparation = shallowRef<ApplicationUninstallBatchPreparation | null>(null)
  /** The catalog's rows of the prepared applications, kept so the run still names them after the rescan. */
  const planned = shallowRef(new Map<string, ApplicationUninstallCandidate>())
  const runProgress = shallowRef<ApplicationUninstallExecutionProgressEvent | undefined>()
  const runResult = shallowRef<ApplicationUninstallBatchResult | null>(null)
  const stopping = ref(false)
  /** The entry whose registration removal is being confirmed, runs or failed; one at a time. */
  const recordRemoval = shallowRef<RecordRemoval | null>(null)
  /** The name of the last entry removed, for the page's notice; a scan clears it. */
  const removedRecord = ref<string | null>(null)
  /** Whether the last request to open the system's installed-apps settings failed. */
  const settingsFailed = ref(false)
  /** The close step before a run: the chosen applications still running, asked gracefully first. */
  const closeIds = shallowRef<string[]>([])
  const closeStage = ref<CloseStage>('graceful')
  /**
   * Those of `closeIds` the back end cannot end, known to it by name only: the user closes them
   * and the step checks again. Force is never offered for them.
   */
  const manualCloseIds = shallowRef(new Set<string>())
  /** The processes each application of the step left running at the last close or check. */
  const remainingProcesses = shallowRef(new Map<string, string[]>())
  const closingApps = ref(false)
  /** The applications the running close (or check) was asked for. */
  const closingIds = shallowRef(new Set<string>())
  /** What the running close last told: each application's processes left and how long it has waited. */
  const closeProgress = shallowRef<ApplicationUninstallCloseProgressEvent | undefined>()
  /** How long the last close asked for each application waited before it answered. */
  const closeWaitedMs = shallowRef(new Map<string, number>())
  /** Set when a preparation's preview failed items: the list is out of date, nothing was planned. */
  const previewRefused = ref(false)

  const candidates = computed(() =>
    shownCandidates(catalog.value?.candidates ?? [], {
      showSystem: showSystem.value,
      filter: filter.value,
      source: source.value,
      search: search.value,
      sort: sort.value,
    }),
  )
  const sources = computed(() => catalogSources(catalog.value?.candidates ?? []))
  const removingRecord = computed(() => recordRemoval.value?.state === 'removing')
  const busy = computed(
    () =>
      scanning.value ||
      closingApps.value ||
      phase.value === 'preparing' ||
      phase.value === 'running' ||
      removingRecord.value,
  )
  const selectedCandidates = computed(() =>
    (catalog.value?.candidates ?? []).filter((c) => selected.value.has(c.applicationId)),
  )

  /** Replaces the catalog with a fresh scan; a cancelled scan leaves the shown one as it was. */
  async function scan(): Promise<void> {
    if (scanning.value) return
    useErrorStore().clearError()
    scanning.value = true
    cancelling.value = false
    progress.value = undefined
    try {
      const answer = await listenDuring(
        [() => listen(EVENTS.applicationUninstallProgress, (event) => void (progress.value = event.payload))],
        () => call('scan_application_uninstall_catalog'),
      )
      catalog.value = answer
      expandedId.value = null
      previewRefused.value = false
      recordRemoval.value = null
      removedRecord.value = null
      // A choice survives a rescan only for applications still there and still removable.
      selected.value = new Set(answer.candidates.filter((c) => selected.value.has(c.applicationId) && isSelectable(c)).map((c) => c.applicationId))
      icons.value = new Map()
      log.info('catalog_scanned', { candidates: answer.candidates.length, ready: answer.readyCount })
      void loadIcons(answer)
    } catch (error) {
      if (acceptCommandError(error)?.code === 'operationCancelled') return
      log.error('operation_failed', { operation: 'scan_application_uninstall_catalog', error })
      useErrorStore().reportError(error)
    } finally {
      scanning.value = false
      cancelling.value = false
    }
  }

  async function cancelScan(): Promise<void> {
    if (!scanning.value) return
    cancelling.value = true
    await call('cancel_application_uninstall_catalog_scan')
  }

  // Icons are decoration: they arrive in the back end's batches and a failed batch leaves plain rows.
  async function loadIcons(answer: ApplicationUninstallCatalog): Promise<void> {
    const paths = [...new Set(answer.candidates.flatMap((c) => (c.iconPath ? [c.iconPath] : [])))]
    for (let at = 0; at < paths.length && catalog.value === answer; at += ICON_BATCH_LIMIT) {
      try {
        const batch = await call('get_application_icons', { paths: paths.slice(at, at + ICON_BATCH_LIMIT) })
        if (catalog.value !== answer) return
        const next = new Map(icons.value)
        for (const icon of batch) next.set(icon.path, icon.dataUrl)
        icons.value = next
      } catch (error) {
        log.warn('application_icons_unavailable', { error })
      }
    }
  }

  function iconOf(iconPath: string | null): string | undefined {
    return iconPath === null ? undefined : icons.value.get(iconPath)
  }

  function sortBy(key: CatalogSortKey): void {
    sort.value = nextSort(sort.value, key)
  }

  function toggleDetails(applicationId: string): void {
    expandedId.value = expandedId.value === applicationId ? null : applicationId
    const revision = catalog.value?.catalogRevision
    // A diagnostic line on the back end; it answers null whatever it finds.
    if (expandedId.value !== null && revision) {
      call('log_application_uninstall_details', { applicationId, catalogRevision: revision }).catch((error: unknown) =>
        log.warn('details_log_unavailable', { error }),
      )
    }
    // A confirmation or failure belongs to the panel it was shown in.
    if (!removingRecord.value) recordRemoval.value = null
  }

  function toggleSelected(candidate: ApplicationUninstallCandidate): void {
    if (!isSelectable(candidate) || phase.value !== 'idle') return
    const next = new Set(selected.value)
    if (next.has(candidate.applicationId)) next.delete(candidate.applicationId)
    else next.add(candidate.applicationId)
    selected.value = next
  }

  /**
   * Plans the chosen applications against the shown catalog; the confirm dialog opens on its
   * answer. Running applications among them are closed first (the close step), and a preview that
   * already fails an item is refused: the list no longer says what is installed.
   */
  async function prepare(): Promise<void> {
    const chosen = selectedCandidates.value
    const revision = catalog.value?.catalogRevision
    if (phase.value !== 'idle' || removingRecord.value || chosen.length === 0 || !revision) return
    useErrorStore().clearError()
    previewRefused.value = false
    const running = chosen.filter(isRunning).map((c) => c.applicationId)
    if (running.length > 0) {
      closeIds.value = running
      closeStage.value = 'graceful'
      manualCloseIds.value = new Set()
      remainingProcesses.value = new Map()
      closeWaitedMs.value = new Map()
      phase.value = 'closing'
      return
    }
    phase.value = 'preparing'
    try {
      const answer = await call('prepare_application_uninstall_batch', {
        selections: chosen.map(selectionOf),
        catalogRevision: revision,
      })
      if (previewFailed(answer)) {
        log.warn('uninstall_preview_failed', { failed: answer.preview.failedItemCount })
        previewRefused.value = true
        phase.value = 'idle'
        return
      }
      planned.value = new Map(chosen.map((c) => [c.applicationId, c]))
      preparation.value = answer
      phase.value = 'confirming'
    } catch (error) {
      phase.value = 'idle'
      log.error('operation_failed', { operation: 'prepare_application_uninstall_batch', error })
      useErrorStore().reportError(error)
    }
  }

  /**
   * Closes the running applications of the choice, gracefully first and then by force on request
   * for those the back end can end; the answer's catalog replaces the shown one. Once none runs,
   * the uninstall is prepared.
   */
  async function closeApps(): Promise<void> {
    if (closeStage.value === 'graceful') return runClose(closeIds.value, 'graceful')
    return runClose(closeIds.value.filter((id) => !manualCloseIds.value.has(id)), 'force')
  }

  /** Checks again whether the applications the user was asked to close are gone. */
  async function checkAgain(): Promise<void> {
    return runClose(closeIds.value.filter((id) => manualCloseIds.value.has(id)), 'graceful')
  }

  async function runClose(ids: string[], mode: 'graceful' | 'force'): Promise<void> {
    const revision = catalog.value?.catalogRevision
    if (phase.value !== 'closing' || closingApps.value || ids.length === 0 || !revision) return
    useErrorStore().clearError()
    closingApps.value = true
    closingIds.value = new Set(ids)
    closeProgress.value = undefined
    try {
      const answer = await listenDuring(
        [() => listen(EVENTS.applicationUninstallCloseProgress, (event) => void (closeProgress.value = event.payload))],
        () =>
          call('close_application_uninstall_applications', {
            request: { applicationIds: ids, mode },
            catalogRevision: revision,
          }),
      )
      closeWaitedMs.value = new Map([...closeWaitedMs.value, ...ids.map((id) => [id, answer.closeResult.elapsedMs] as const)])
      catalog.value = answer.catalog
      // A target is closed only once nothing of it runs, whatever its status says.
      const left = new Map(
        answer.closeResult.targets
          .filter((t) => t.status !== 'completed' || t.remainingProcesses.length > 0)
          .map((t) => [t.targetId, t.remainingProcesses]),
      )
      log.info('uninstall_applications_closed', { mode, requested: ids.length, left: left.size })
      const listed = new Map(answer.catalog.candidates.map((c) => [c.applicationId, c]))
      selected.value = new Set([...selected.value].filter((id) => listed.has(id) && isSelectable(listed.get(id)!)))
      const asked = new Set(ids)
      const manual = new Set(answer.manualCloseApplicationIds)
      closeIds.value = closeIds.value.filter((id) => (!asked.has(id) || left.has(id)) && selected.value.has(id))
      manualCloseIds.value = new Set(
        closeIds.value.filter((id) => (asked.has(id) ? manual.has(id) : manualCloseIds.value.has(id))),
      )
      remainingProcesses.value = new Map(
        closeIds.value.map((id) => [id, (asked.has(id) ? left.get(id) : remainingProcesses.value.get(id)) ?? []]),
      )
      if (closeIds.value.length > 0) {
        closeStage.value = closeIds.value.some((id) => !manualCloseIds.value.has(id)) ? 'force' : 'manual'
        return
      }
    } catch (error) {
      log.error('operation_failed', { operation: 'close_application_uninstall_applications', error })
      useErrorStore().reportError(error)
      return
    } finally {
      closingApps.value = false
      closingIds.value = new Set()
      closeProgress.value = undefined
    }
    phase.value = 'idle'
    await prepare()
  }

  /** Leaves the applications that are still running out of the choice and goes on with the rest. */
  async function skipClose(): Promise<void> {
    if (phase.value !== 'closing' || closingApps.value) return
    const skipped = new Set(closeIds.value)
    selected.value = new Set([...selected.value].filter((id) => !skipped.has(id)))
    closeIds.value = []
    phase.value = 'idle'
    if (selected.value.size > 0) await prepare()
  }

  function dismissClose(): void {
    if (phase.value !== 'closing' || closingApps.value) return
    closeIds.value = []
    phase.value = 'idle'
  }

  function dismissConfirm(): void {
    if (phase.value !== 'confirming') return
    preparation.value = null
    phase.value = 'idle'
  }

  /**
   * Runs the confirmed plan exactly as it was prepared. With the run's answer the list drops the
   * applications it took off the machine; without one nothing is known of what ran, so the list is
   * read again.
   */
  async function execute(authorizationPrompt: string): Promise<void> {
    const prepared = preparation.value
    if (phase.value !== 'confirming' || !prepared) return
    phase.value = 'running'
    stopping.value = false
    runProgress.value = undefined
    runResult.value = null
    let failed: unknown
    try {
      runResult.value = await listenDuring(
        [() => listen(EVENTS.applicationUninstallExecutionProgress, (event) => void (runProgress.value = event.payload))],
        () => call('execute_application_uninstall_batch', { plan: prepared.plan, dryRun: false, authorizationPrompt }),
      )
      log.info('uninstall_batch_finished', {
        affected: runResult.value.affectedApplicationCount,
        failed: runResult.value.failedApplicationCount,
      })
    } catch (error) {
      if (acceptCommandError(error)?.code !== 'operationCancelled') {
        log.error('operation_failed', { operation: 'execute_application_uninstall_batch', error })
        failed = error
      }
    } finally {
      selected.value = new Set()
      preparation.value = null
      stopping.value = false
      phase.value = runResult.value ? 'finished' : 'idle'
    }
    const result = runResult.value
    if (result) {
      const gone = uninstalledApplicationIds(result)
      const shown = catalog.value
      if (shown && gone.size > 0) {
        catalog.value = { ...shown, candidates: shown.candidates.filter((c) => !gone.has(c.applicationId)) }
        if (expandedId.value !== null && gone.has(expandedId.value)) expandedId.value = null
      }
      if (result.results.length > 0) useHistoryStore().afterRun(result.results.every((r) => r.historySaved))
    } else {
      await scan()
    }
    void refreshSystemDisk()
    // Reported last: a rescan starts by clearing the shown error.
    if (failed !== undefined) useErrorStore().reportError(failed)
  }

  async function refreshSystemDisk(): Promise<void> {
    try {
      await useStorageScopeStore().refreshSystemDisk()
    } catch (error) {
      log.warn('system_disk_refresh_failed', { error })
    }
  }

  async function cancelRun(): Promise<void> {
    if (phase.value !== 'running') return
    stopping.value = true
    await call('cancel_application_uninstall_execution')
  }

  function dismissResults(): void {
    if (phase.value !== 'finished') return
    runResult.value = null
    runProgress.value = undefined
    phase.value = 'idle'
  }

  /** Asks for confirmation before an entry's registration is deleted. */
  function askRemoveRecord(candidate: ApplicationUninstallCandidate): void {
    if (busy.value || phase.value !== 'idle' || !canRemoveRecord(candidate)) return
    recordRemoval.value = { applicationId: candidate.applicationId, name: candidate.name, state: 'confirming' }
  }

  function dismissRecordRemoval(): void {
    if (!removingRecord.value) recordRemoval.value = null
  }

  /**
   * Deletes the confirmed entry's registration. On success the entry leaves the shown catalog and
   * a prepared plan is dropped, since it was made against the catalog as it was.
   */
  async function removeRecord(): Promise<void> {
    const asked = recordRemoval.value
    if (asked?.state !== 'confirming' || busy.value) return
    useErrorStore().clearError()
    recordRemoval.value = { ...asked, state: 'removing' }
    try {
      await call('remove_application_record', { applicationId: asked.applicationId })
    } catch (error) {
      const failure = recordFailureOf(error)
      if (failure !== 'cancelled') log.error('operation_failed', { operation: 'remove_application_record', error })
      recordRemoval.value = failure === 'cancelled' ? null : { ...asked, state: 'failed', failure }
      return
    }
    log.info('application_record_removed', { applicationId: asked.applicationId })
    const shown = catalog.value
    if (shown) {
      catalog.value = { ...shown, candidates: shown.candidates.filter((c) => c.applicationId !== asked.applicationId) }
    }
    const next = new Set(selected.value)
    next.delete(asked.applicationId)
    selected.value = next
    if (expandedId.value === asked.applicationId) expandedId.value = null
    preparation.value = null
    if (phase.value === 'confirming') phase.value = 'idle'
    recordRemoval.value = null
    removedRecord.value = asked.name
  }

  /**
   * Opens the system's settings page of installed apps, for what cannot be removed here. A machine
   * that has no such page is told in the notifications, in the words of its reason; any other
   * failure says where to find the page by hand.
   */
  async function openWindowsSettings(): Promise<void> {
    settingsFailed.value = false
    try {
      await call('open_windows_installed_apps')
    } catch (error) {
      log.warn('windows_settings_unavailable', { error })
      if (knownReason(acceptCommandError(error)) === 'windowsSettingsUnavailable') useErrorStore().reportError(error)
      else settingsFailed.value = true
    }
  }

  return {
    catalog, scanning, cancelling, progress, showSystem, filter, source, search, sort, expandedId,
    candidates, sources, busy, scan, cancelScan, iconOf, sortBy, toggleDetails,
    selected, selectedCandidates, phase, preparation, planned, runProgress, runResult, stopping,
    toggleSelected, prepare, dismissConfirm, execute, cancelRun, dismissResults,
    closeIds, closeStage, manualCloseIds, remainingProcesses, closingApps, closingIds, closeProgress, closeWaitedMs,
    closeApps, checkAgain, skipClose,
    dismissClose, previewRefused,
    recordRemoval, removedRecord, removingRecord, askRemoveRecord, dismissRecordRemoval, removeRecord,
    settingsFailed, openWindowsSettings,
  }
})
