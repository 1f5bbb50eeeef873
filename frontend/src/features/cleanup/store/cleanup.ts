import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { acceptCommandError, knownReason, type ErrorReason } from '@/shared/command-error'
import {
  call,
  EVENTS,
  listen,
  type ApplicationLeftoverExecutionResult,
  type ApplicationLeftoverScanResult,
  type CleanupExecutionProgressEvent,
  type CleanupExecutionResult,
  type CleanupScanResult,
  type CleanupScanScopeInput,
  type CustomCleanupRootRefusal,
  type ScanProgress,
} from '@/shared/contract'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { CUSTOM_PREFERENCES_KEY, namedCustomRules, type NamedCustomRule } from '@/shared/rule-texts'
import { settingsDocument } from '@/services/documents'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useHistoryStore } from '@/features/history/store/history'
import { fetchDisks } from '@/features/storage-scope/api/disks'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import { reviewedItemsOf } from '@/features/application-uninstall/model/leftovers'
import {
  combinedSelectionMode,
  emptySelection,
  foldExecution,
  leftoversForMode,
  newOperationId,
  selectedBytes,
  selectionForMode,
  selectionModeOf,
  toggleRuleChoice,
  toggleSource,
  type Selection,
  type SelectionMode,
} from '../model/cleanup-model'
import {
  checkCustomPreferences,
  defaultCustomPreferences,
  type CustomCleanupPreferences,
} from '../model/custom-rules'

const log = createLogger('cleanup')

export type CleanupOperation = 'idle' | 'scanning' | 'cancelling' | 'previewing' | 'cleaning'

/** Where the user's own rules are kept in the settings document. */
export { CUSTOM_PREFERENCES_KEY }
const ICON_BATCH_LIMIT = 32

export class InvalidCustomRulesError extends Error {
  constructor(readonly reason: string) {
    super(`custom cleanup rules refused: ${reason}`)
    this.name = 'InvalidCustomRulesError'
  }
}

/** A cleanup that cannot run on this scan; its message is a label key. */
export class CleanupDeferredError extends Error {
  constructor(readonly labelKey: string) {
    super(labelKey)
    this.name = 'CleanupDeferredError'
  }
}

/** A folder of the user's own rules that the scan refused: as the page gave it, and why when known. */
export interface CustomRootRefusal {
  path: string
  reason: ErrorReason | undefined
}

/** The refusal of one folder of a custom scan, when the error names the folder. */
function customRootRefusalOf(error: unknown): CustomRootRefusal | undefined {
  const refused = acceptCommandError(error)
  const path = refused?.details.path
  if (refused?.code !== 'invalidInput' || path === undefined) return undefined
  return { path, reason: knownReason(refused) }
}

function isCancellation(error: unknown): boolean {
  return acceptCommandError(error)?.code === 'operationCancelled'
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((p, i) => p === b[i])

export const useCleanupStore = defineStore('cleanup', () => {
  const scan = shallowRef<CleanupScanResult | undefined>(undefined)
  const scanExclusions = ref<string[]>([])
  /** The scope of the scan shown (custom scans carry their scan id); the next rescan uses it. */
  const scanScope = shallowRef<CleanupScanScopeInput>({ mode: 'standard' })
  const operation = ref<CleanupOperation>('idle')
  const closingApplications = ref(false)
  const scanProgress = shallowRef<ScanProgress | undefined>(undefined)
  const executionProgress = shallowRef<CleanupExecutionProgressEvent | undefined>(undefined)
  const executingRuleIds = ref<string[]>([])
  const lastResult = shallowRef<CleanupExecutionResult | undefined>(undefined)
  const selection = shallowRef<Selection>(emptySelection())
  const customPreferences = shallowRef<CustomCleanupPreferences>(defaultCustomPreferences())
  /** The folder the last custom scan refused; the rules dialog shows it on that folder. */
  const customRootRefusal = shallowRef<CustomRootRefusal | undefined>(undefined)
  /** Icons of the applications the scan found running, by process name as the scan wrote it. */
  const applicationIcons = shallowRef<ReadonlyMap<string, string>>(new Map())
  /** Bumped when a rescan needs the volumes chosen again. */
  const volumeChoiceRequest = ref(0)
  /** A label key the view shows when a cleanup could not start on the scan shown. */
  const notice = ref<string | undefined>(undefined)
  /** The user asked the running cleanup to stop; it may still finish its current step. */
  const stopRequested = ref(false)
  /** The last result belongs to a run the user stopped. */
  const lastRunStopped = ref(false)
  /** When the running cleanup was sent, for the elapsed time shown before its first progress. */
  const executionStartedAtMs = ref<number | undefined>(undefined)
  let executionStarted = false
  /** What uninstalled applications left behind, found after the scan and cleaned in the same run. */
  const leftovers = shallowRef<ApplicationLeftoverScanResult | undefined>(undefined)
  const leftoverChoice = shallowRef<ReadonlySet<string>>(new Set())
  const leftoverScanning = ref(false)
  const leftoverDeleting = ref(false)
  /** The leftover deletion of the last run, shown beside its rule results. */
  const leftoverResult = shallowRef<ApplicationLeftoverExecutionResult | undefined>(undefined)

  const rules = computed(() => scan.value?.rules ?? [])
  const selected = computed(() => selection.value.rules)
  const busy = computed(
    () => operation.value !== 'idle' || closingApplications.value || leftoverScanning.value || leftoverDeleting.value,
  )
  const leftoverCandidates = computed(() => leftovers.value?.candidates ?? [])
  const chosenLeftovers = computed(() => leftoverCandidates.value.filter((c) => leftoverChoice.value.has(c.candidateId)))
  const chosenLeftoverBytes = computed(() => chosenLeftovers.value.reduce((sum, c) => sum + c.bytes, 0))
  const selectionMode = computed<SelectionMode>(() =>
    combinedSelectionMode(selectionModeOf(rules.value, selection.value), leftoverCandidates.value, leftoverChoice.value),
  )
  const selectedSize = computed(() => selectedBytes(rules.value, selection.value) + chosenLeftoverBytes.value)
  /** The rows ticked: each chosen rule and each chosen leftover folder, as the user counts them. */
  const selectedItems = computed(() => selection.value.rules.size + chosenLeftovers.value.length)
  /** Whether anything, a rule or a leftover, is chosen. */
  const anythingChosen = computed(() => selection.value.rules.size > 0 || chosenLeftovers.value.length > 0)
  /** All the scan offers, the rules' and the leftovers' together, so the selection never exceeds it. */
  const reclaimableSize = computed(
    () => (scan.value?.reclaimableBytes ?? 0) + leftoverCandidates.value.reduce((sum, c) => sum + c.bytes, 0),
  )
  /** What the recommended choice frees: the figure beside the total is the one the selection starts from. */
  const recommendedSize = computed(
    () =>
      selectedBytes(rules.value, selectionForMode(rules.value, 'smart')) +
      leftoverCandidates.value.filter((c) => c.defaultSelected).reduce((sum, c) => sum + c.bytes, 0),
  )
  /** The user's rules the shown scan and results may name: the scanned ones first, then the stored. */
  const customRules = computed<NamedCustomRule[]>(() => [
    ...(scanScope.value.mode === 'custom' ? namedCustomRules(scanScope.value) : []),
    ...namedCustomRules(customPreferences.value),
  ])

  function choose(mode: 'smart' | 'all' | 'none'): void {
    selection.value = selectionForMode(rules.value, mode)
    leftoverChoice.value = leftoversForMode(leftoverCandidates.value, mode)
  }

  function toggleLeftover(candidateId: string): void {
    if (busy.value || !leftoverCandidates.value.some((c) => c.candidateId === candidateId)) return
    const next = new Set(leftoverChoice.value)
    if (next.has(candidateId)) next.delete(candidateId)
    else next.add(candidateId)
    leftoverChoice.value = next
  }

  /** Looks for application leftovers after a scan; the ones marked so are chosen with the smart set. */
  async function scanLeftovers(): Promise<void> {
    leftoverScanning.value = true
    try {
      const answer = await call('scan_application_leftovers')
      leftovers.value = answer
      const smart = selectionModeOf(rules.value, selection.value) === 'smart' || selection.value.rules.size === 0
      leftoverChoice.value = smart ? leftoversForMode(answer.candidates, 'smart') : new Set()
      log.info('leftovers_scanned', { candidates: answer.candidates.length, supported: answer.supported })
    } catch (error) {
      leftovers.value = undefined
      leftoverChoice.value = new Set()
      log.error('operation_failed', { operation: 'scan_application_leftovers', error })
      useErrorStore().reportError(error)
    } finally {
      leftoverScanning.value = false
    }
  }

  function toggleRule(ruleId: string): void {
    const rule = rules.value.find((r) => r.ruleId === ruleId)
    if (rule) selection.value = toggleRuleChoice(selection.value, rule)
  }

  function toggleLocation(ruleId: string, path: string): void {
    const rule = rules.value.find((r) => r.ruleId === ruleId)
    if (rule) selection.value = toggleSource(selection.value, rule, path)
  }

  async function loadApplicationIcons(answer: CleanupScanResult): Promise<void> {
    const paths = [...new Set(answer.applicationIcons.map((icon) => icon.iconPath))].slice(0, ICON_BATCH_LIMIT)
    if (paths.length === 0) {
      applicationIcons.value = new Map()
      return
    }
    try {
      const icons = await call('get_application_icons', { paths })
      const byPath = new Map(icons.map((icon) => [icon.path, icon.dataUrl]))
      const byProcess = new Map<string, string>()
      for (const icon of answer.applicationIcons) {
        const url = byPath.get(icon.iconPath)
        if (url) byProcess.set(icon.processName.toLowerCase(), url)
      }
      if (scan.value === answer) applicationIcons.value = byProcess
    } catch (error) {
      // A missing icon leaves the plain row; nothing else depends on it.
      log.warn('application_icons_unavailable', { error })
    }
  }

  function iconOf(processName: string): string | undefined {
    return applicationIcons.value.get(processName.toLowerCase())
  }

  async function loadCustomPreferences(): Promise<void> {
    try {
      const stored = await settingsDocument.get<unknown>(CUSTOM_PREFERENCES_KEY)
      if (stored === undefined) return
      const checked = checkCustomPreferences(stored)
      if (checked.ok) {
        customPreferences.value = checked.value
      } else {
        log.warn('custom_cleanup_preferences_invalid', { reason: checked.reason })
        customPreferences.value = defaultCustomPreferences()
      }
    } catch (error) {
      log.warn('custom_cleanup_preferences_load_failed', { error })
    }
  }

  /**
   * The folders among `roots` that a rule of the user's own cannot use, each with why; none when
   * they could not be asked about (the scan still refuses such a folder).
   */
  async function checkCustomRoots(roots: readonly string[]): Promise<CustomCleanupRootRefusal[]> {
    if (roots.length === 0) return []
    try {
      const answer = await call('check_custom_cleanup_roots', { roots: [...roots] })
      return Array.isArray(answer) ? answer : []
    } catch (error) {
      log.warn('custom_roots_check_failed', { error })
      return []
    }
  }

  /** Stores the rules; invalid rules are refused before anything is written. */
  async function saveCustomPreferences(next: CustomCleanupPreferences): Promise<CustomCleanupPreferences> {
    const checked = checkCustomPreferences(next)
    if (!checked.ok) throw new InvalidCustomRulesError(checked.reason)
    try {
      await settingsDocument.set(CUSTOM_PREFERENCES_KEY, structuredClone(checked.value))
    } catch (error) {
      log.error('custom_cleanup_preferences_save_failed', { error })
      useErrorStore().reportError(error)
      throw error
    }
    customPreferences.value = checked.value
    return checked.value
  }

  /** Whether every volume of a volume scope is still there; opens the volume choice when not. */
  async function volumesStillPresent(mountPoints: readonly string[]): Promise<boolean> {
    const storage = useStorageScopeStore()
    let present: string[]
    try {
      present = (await fetchDisks()).map((disk) => disk.mountPoint)
    } catch (error) {
      log.warn('volume_selection_refresh_failed', { error })
      present = storage.disks.map((disk) => disk.mountPoint)
    }
    if (mountPoints.every((mountPoint) => present.includes(mountPoint))) return true
    volumeChoiceRequest.value += 1
    return false
  }

  /** Scans with the given scope, or again with the scope of the scan shown. */
  async function startScan(scope?: CleanupScanScopeInput): Promise<void> {
    if (busy.value) return
    const requested: CleanupScanScopeInput = structuredClone(scope ?? scanScope.value)
    if (!scope && requested.mode === 'selectedVolumes' && !(await volumesStillPresent(requested.volumeMountPoints))) {
      return
    }
    if (busy.value) return
    useErrorStore().clearError()
    customRootRefusal.value = undefined
    operation.value = 'scanning'
    scanProgress.value = undefined
    let pendingLeftoverScan = false
    try {
      const storage = useStorageScopeStore()
      // A custom scan without the standard rules reads no exclusions at all.
      const withExclusions = requested.mode !== 'custom' || requested.includeStandardRules
      const currentExclusions = async () => {
        if (!withExclusions) return []
        await storage.loadExclusions()
        return storage.excludedPaths('cleanup')
      }
      const excludedPaths = await currentExclusions()
      const answer = await listenDuring(
        [() => listen(EVENTS.cleanupScanProgress, (event) => void (scanProgress.value = event.payload))],
        () => call('scan_cleanup_candidates', { scanScope: requested, excludedPaths }),
      )
      if (!sameList(await currentExclusions(), excludedPaths)) {
        log.info('stale_scan_result_ignored')
        return
      }
      scan.value = answer
      scanExclusions.value = excludedPaths
      scanScope.value = requested.mode === 'custom' ? { ...requested, scanId: answer.customScanId } : requested
      lastResult.value = undefined
      notice.value = undefined
      applicationIcons.value = new Map()
      leftovers.value = undefined
      leftoverResult.value = undefined
      choose('smart')
      log.info('scan_finished', { rules: answer.rules.length, reclaimableBytes: answer.reclaimableBytes })
      void loadApplicationIcons(answer)
      // The user's own rules alone look at nothing an application left.
      if (requested.mode !== 'custom' || requested.includeStandardRules) pendingLeftoverScan = true
    } catch (error) {
      if (isCancellation(error)) return
      const refused = requested.mode === 'custom' ? customRootRefusalOf(error) : undefined
      if (refused) {
        // Told in the rules dialog, on the folder to change.
        log.warn('custom_root_refused', { reason: refused.reason ?? 'unknown' })
        customRootRefusal.value = refused
        return
      }
      log.error('operation_failed', { operation: 'scan_cleanup_candidates', error })
      useErrorStore().reportError(error)
    } finally {
      operation.value = 'idle'
      scanProgress.value = undefined
    }
    if (pendingLeftoverScan) {
      pendingLeftoverScan = false
      await scanLeftovers()
    }
  }

  async function cancelScan(): Promise<void> {
    if (operation.value !== 'scanning') return
    operation.value = 'cancelling'
    try {
      await call('cancel_cleanup_scan')
    } catch (error) {
      operation.value = 'scanning'
      useErrorStore().reportError(error)
    }
  }

  /** Closes the applications of the given rules; answers the rules whose applications still run. */
  async function closeApplications(ruleIds: string[], mode: 'graceful' | 'force'): Promise<string[]> {
    closingApplications.value = true
    try {
      const answer = await call('close_cleanup_applications', { request: { ruleIds, mode } })
      return answer.targets.filter((target) => target.status !== 'completed' || target.remainingProcesses.length > 0).map((t) => t.targetId)
    } finally {
      closingApplications.value = false
    }
  }

  async function execute(dryRun = false): Promise<void> {
    if (busy.value || !scan.value || !anythingChosen.value) return
    const operationId = newOperationId()
    const reviewedLeftovers = dryRun ? [] : reviewedItemsOf(leftoverCandidates.value, leftoverChoice.value)
    lastResult.value = undefined
    leftoverResult.value = undefined
    lastRunStopped.value = false
    notice.value = undefined
    const rulesDone = selection.value.rules.size === 0 || (await executeRules(dryRun, operationId))
    // Both parts are one deep cleanup: the leftovers go under the same id, unless the user stopped it.
    if (rulesDone && reviewedLeftovers.length > 0 && !lastRunStopped.value) {
      await deleteLeftovers(reviewedLeftovers, operationId)
    }
    afterRunHistory()
  }

  /** Both parts make one history entry: it is missing when either part could not write its own. */
  function afterRunHistory(): void {
    const parts = [lastResult.value, leftoverResult.value].filter((part) => part !== undefined)
    if (parts.length > 0) useHistoryStore().afterRun(parts.every((part) => part.historySaved))
  }

  async function deleteLeftovers(reviewedItems: ReturnType<typeof reviewedItemsOf>, operationId: string): Promise<void> {
    leftoverDeleting.value = true
    try {
      const answer = await call('execute_application_leftovers', {
        reviewedItems,
        dryRun: false,
        deepCleanupOperationId: operationId,
      })
      leftoverResult.value = answer
      const removed = new Set(answer.actions.filter((a) => a.status === 'completed').map((a) => a.candidateId))
      if (leftovers.value) {
        leftovers.value = { ...leftovers.value, candidates: leftovers.value.candidates.filter((c) => !removed.has(c.candidateId)) }
      }
      leftoverChoice.value = new Set([...leftoverChoice.value].filter((id) => !removed.has(id)))
      log.info('leftovers_deleted', { removed: answer.affectedItemCount, failed: answer.failedItemCount })
    } catch (error) {
      if (!isCancellation(error)) {
        log.error('operation_failed', { operation: 'execute_application_leftovers', error })
        useErrorStore().reportError(error)
      }
    } finally {
      leftoverDeleting.value = false
    }
  }

  /** Runs the chosen rules; answers whether the run ended without a failure of its own. */
  async function executeRules(dryRun: boolean, operationId: string): Promise<boolean> {
    if (!scan.value) return false
    let done = false
    const chosen = selection.value
    const ruleIds = rules.value.filter((rule) => chosen.rules.has(rule.ruleId)).map((rule) => rule.ruleId)
    const sourceSelections = ruleIds.flatMap((id) => {
      const entry = chosen.sources.get(id)
      return entry ? [{ ruleId: id, mode: entry.mode, paths: [...entry.paths] }] : []
    })
    operation.value = dryRun ? 'previewing' : 'cleaning'
    executingRuleIds.value = ruleIds
    executionProgress.value = undefined
    lastResult.value = undefined
    notice.value = undefined
    stopRequested.value = false
    lastRunStopped.value = false
    executionStartedAtMs.value = Date.now()
    executionStarted = false
    try {
      await refuseWhenExclusionsChanged(ruleIds)
      const result = await listenDuring([() => listen(EVENTS.cleanupExecutionProgress, (event) => onExecutionProgress(event.payload))], () =>
        call('execute_cleanup', {
          request: { ruleIds, dryRun, projectRoots: [], sourceSelections },
          scanScope: scanScope.value,
          excludedPaths: scanExclusions.value,
          deepCleanupOperationId: operationId,
        }),
      )
      done = true
      lastResult.value = result
      if (!dryRun && scan.value) {
        const folded = foldExecution(scan.value, result.actions, selection.value)
        scan.value = folded.scan
        selection.value = folded.selection
      }
      log.info('cleanup_finished', { released: result.releasedBytes, failed: result.failedItemCount })
    } catch (error) {
      if (error instanceof CleanupDeferredError) {
        notice.value = error.labelKey
      } else if (!isCancellation(error)) {
        log.error('operation_failed', { operation: 'execute_cleanup', error })
        useErrorStore().reportError(error)
      }
    } finally {
      lastRunStopped.value = stopRequested.value
      stopRequested.value = false
      executionStartedAtMs.value = undefined
      operation.value = 'idle'
      executionProgress.value = undefined
    }
    return done
  }

  function onExecutionProgress(payload: CleanupExecutionProgressEvent): void {
    executionProgress.value = payload
    if (payload.plannedRuleIds.length > 0) executingRuleIds.value = payload.plannedRuleIds
    if (!executionStarted) {
      executionStarted = true
      // A stop asked for before the run reported anything is sent now.
      if (stopRequested.value) void call('cancel_cleanup_execution')
    }
  }

  /**
   * Project folders were measured against the exclusions of the scan: when those changed since,
   * the scan no longer says what a project cleanup would touch.
   */
  async function refuseWhenExclusionsChanged(ruleIds: readonly string[]): Promise<void> {
    const scope = scanScope.value
    if (scope.mode === 'custom' && !scope.includeStandardRules) return
    const storage = useStorageScopeStore()
    await storage.loadExclusions()
    if (sameList(storage.excludedPaths('cleanup'), scanExclusions.value)) return
    const byId = new Map(rules.value.map((rule) => [rule.ruleId, rule]))
    if (!ruleIds.some((id) => byId.get(id)?.category === 'project' || !byId.has(id))) return
    log.info('operation_deferred', { reason: 'exclusionsChangedSinceScan' })
    throw new CleanupDeferredError('cleanup.exclusionsChanged')
  }

  async function cancelExecution(): Promise<void> {
    if (leftoverDeleting.value) {
      lastRunStopped.value = true
      try {
        await call('cancel_application_leftovers')
      } catch (error) {
        useErrorStore().reportError(error)
      }
      return
    }
    if (operation.value !== 'cleaning' && operation.value !== 'previewing') return
    stopRequested.value = true
    if (!executionStarted) return
    try {
      await call('cancel_cleanup_execution')
    } catch (error) {
      useErrorStore().reportError(error)
    }
  }

  function dismissResult(): void {
    lastResult.value = undefined
    leftoverResult.value = undefined
  }

  return {
    scan,
    operation,
    closingApplications,
    scanProgress,
    executionProgress,
    executingRuleIds,
    lastResult,
    stopRequested,
    lastRunStopped,
    executionStartedAtMs,
    customRules,
    selected,
    selection,
    scanScope,
    customPreferences,
    customRootRefusal,
    applicationIcons,
    volumeChoiceRequest,
    notice,
    rules,
    busy,
    selectionMode,
    selectedSize,
    selectedItems,
    reclaimableSize,
    recommendedSize,
    leftovers,
    leftoverCandidates,
    leftoverChoice,
    chosenLeftovers,
    chosenLeftoverBytes,
    leftoverScanning,
    leftoverDeleting,
    leftoverResult,
    anythingChosen,
    toggleLeftover,
    choose,
    toggleRule,
    toggleLocation,
    iconOf,
    loadCustomPreferences,
    saveCustomPreferences,
    checkCustomRoots,
    startScan,
    cancelScan,
    closeApplications,
    execute,
    cancelExecution,
    dismissResult,
  }
})
