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
  type ApplicationUninstallExecutionProgressEvent,
  type ScanProgress,
} from '@/shared/contract'
import { acceptCommandError } from '@/shared/command-error'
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
import { isSelectable, selectionOf, type RunPhase } from '../model/uninstall-run'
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
    () => scanning.value || phase.value === 'preparing' || phase.value === 'running' || removingRecord.value,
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

  /** Plans the chosen applications against the shown catalog; the confirm dialog opens on its answer. */
  async function prepare(): Promise<void> {
    const chosen = selectedCandidates.value
    const revision = catalog.value?.catalogRevision
    if (phase.value !== 'idle' || removingRecord.value || chosen.length === 0 || !revision) return
    useErrorStore().clearError()
    phase.value = 'preparing'
    try {
      const answer = await call('prepare_application_uninstall_batch', {
        selections: chosen.map(selectionOf),
        catalogRevision: revision,
      })
      planned.value = new Map(chosen.map((c) => [c.applicationId, c]))
      preparation.value = answer
      phase.value = 'confirming'
    } catch (error) {
      phase.value = 'idle'
      log.error('operation_failed', { operation: 'prepare_application_uninstall_batch', error })
      useErrorStore().reportError(error)
    }
  }

  function dismissConfirm(): void {
    if (phase.value !== 'confirming') return
    preparation.value = null
    phase.value = 'idle'
  }

  /**
   * Runs the confirmed plan exactly as it was prepared, then rescans: whatever ran, even in a
   * failed or cancelled run, may have changed what is installed.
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
      // Without an answer there are no results to show; the rescan shows what changed.
      phase.value = runResult.value ? 'finished' : 'idle'
    }
    await scan()
    // Reported after the rescan, which starts by clearing the shown error.
    if (failed !== undefined) useErrorStore().reportError(failed)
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

  /** Opens the system's settings page of installed apps, for what cannot be removed here. */
  async function openWindowsSettings(): Promise<void> {
    settingsFailed.value = false
    try {
      await call('open_windows_installed_apps')
    } catch (error) {
      log.warn('windows_settings_unavailable', { error })
      settingsFailed.value = true
    }
  }

  return {
    catalog, scanning, cancelling, progress, showSystem, filter, source, search, sort, expandedId,
    candidates, sources, busy, scan, cancelScan, iconOf, sortBy, toggleDetails,
    selected, selectedCandidates, phase, preparation, planned, runProgress, runResult, stopping,
    toggleSelected, prepare, dismissConfirm, execute, cancelRun, dismissResults,
    recordRemoval, removedRecord, removingRecord, askRemoveRecord, dismissRecordRemoval, removeRecord,
    settingsFailed, openWindowsSettings,
  }
})
