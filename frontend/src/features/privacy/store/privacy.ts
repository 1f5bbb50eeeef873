import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { acceptCommandError } from '@/shared/command-error'
import {
  call,
  listen,
  EVENTS,
  type PrivacyDetailEntry,
  type PrivacyExecutionPlan,
  type PrivacyExecutionPlanItem,
  type PrivacyExecutionProgressEvent,
  type PrivacyExecutionResult,
  type PrivacyScanProgressEvent,
  type PrivacyScanResult,
  type PrivacyTimeRange,
} from '@/shared/contract'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useHistoryStore } from '@/features/history/store/history'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import {
  DEFAULT_TIME_RANGE,
  DETAILS_PAGE_SIZE,
  STATUS_REFRESH_MS,
  carriedOut,
  defaultSelection,
  foldPrivacyExecution,
  isSelectable,
  keepSelectable,
  shownGroups,
} from '../model/privacy-model'

const log = createLogger('privacy')

export interface PrivacyDetails {
  token: string
  entries: PrivacyDetailEntry[]
  total: number
  presentation: 'list' | 'aggregateOnly'
  nextOffset: number | null
  loading: boolean
}

/** Where the run stands once a plan is there: confirming it, then closing programs, then running. */
export type PrivacyStage = 'idle' | 'confirm' | 'close' | 'force' | 'executing'

function cancelled(error: unknown): boolean {
  return acceptCommandError(error)?.code === 'operationCancelled'
}

export const usePrivacyStore = defineStore('privacy', () => {
  const timeRange = ref<PrivacyTimeRange>(DEFAULT_TIME_RANGE)
  const scan = shallowRef<PrivacyScanResult | null>(null)
  const selection = ref<Set<string>>(new Set())
  const scanProgress = shallowRef<PrivacyScanProgressEvent | null>(null)
  const details = shallowRef<PrivacyDetails | null>(null)
  const plan = shallowRef<PrivacyExecutionPlan | null>(null)
  const stage = ref<PrivacyStage>('idle')
  /** Sources whose programs still run in the force stage. */
  const stillRunning = ref<string[]>([])
  const executionProgress = shallowRef<PrivacyExecutionProgressEvent | null>(null)
  const result = shallowRef<PrivacyExecutionResult | null>(null)
  // The plan's items outlive the plan so the result can name what was not cleared.
  const executedItems = shallowRef<PrivacyExecutionPlanItem[]>([])
  const scanning = ref(false)
  const preparing = ref(false)
  const closing = ref(false)
  const refreshing = ref(false)
  const executing = ref(false)
  let detailsRequest = 0
  let prepareRequest = 0
  let refreshTimer: ReturnType<typeof setInterval> | undefined
  const refreshFailing = ref(false)

  const busy = computed(() => scanning.value || preparing.value || closing.value || refreshing.value || executing.value)
  const groups = computed(() => shownGroups(scan.value))

  function discardPlan(): void {
    prepareRequest += 1
    plan.value = null
    stage.value = 'idle'
    stopRefreshing()
  }

  function setTimeRange(range: PrivacyTimeRange): void {
    if (busy.value || range === timeRange.value) return
    timeRange.value = range
    scan.value = null
    selection.value = new Set()
    details.value = null
    result.value = null
    discardPlan()
  }

  async function runScan(): Promise<void> {
    if (busy.value) return
    scanning.value = true
    scan.value = null
    selection.value = new Set()
    details.value = null
    result.value = null
    scanProgress.value = null
    discardPlan()
    log.info('scan_requested', { timeRange: timeRange.value })
    const started = Date.now()
    try {
      const scanned = await listenDuring([() => listen(EVENTS.privacyScanProgress, (event) => void (scanProgress.value = event.payload))], () =>
        call('scan_privacy', { request: { timeRange: timeRange.value } }),
      )
      scan.value = scanned
      selection.value = defaultSelection(scanned)
      log.info('scan_completed', { sourceCount: scanned.coverage.length, candidateCount: scanned.items.length, elapsedMs: Date.now() - started })
    } catch (error) {
      log.warn('scan_failed', { code: acceptCommandError(error)?.code ?? 'operationFailed' })
      if (!cancelled(error)) throw error
    } finally {
      scanning.value = false
      scanProgress.value = null
    }
  }

  async function cancelScan(): Promise<void> {
    await call('cancel_privacy_scan')
  }

  function toggle(token: string): void {
    const item = scan.value?.items.find((candidate) => candidate.token === token)
    if (!item || !isSelectable(item) || busy.value) return
    const next = new Set(selection.value)
    if (next.has(token)) next.delete(token)
    else next.add(token)
    selection.value = next
    discardPlan()
  }

  function setSelection(tokens: Iterable<string>): void {
    if (!scan.value || busy.value) return
    selection.value = keepSelectable(new Set(tokens), scan.value)
    discardPlan()
  }

  async function loadDetails(token: string, more = false): Promise<void> {
    if (!scan.value) return
    const current = details.value
    const offset = more && current?.token === token ? current.nextOffset : 0
    if (offset === null || offset === undefined) return
    const request = ++detailsRequest
    details.value = more && current ? { ...current, loading: true } : { token, entries: [], total: 0, presentation: 'list', nextOffset: null, loading: true }
    try {
      const page = await call('get_privacy_details', { request: { scanId: scan.value.scanId, token, offset, limit: DETAILS_PAGE_SIZE } })
      // A later request (another item, or the same one again) makes this answer stale.
      if (request !== detailsRequest) return
      details.value = {
        token,
        entries: more && current ? [...current.entries, ...page.entries] : page.entries,
        total: page.totalItemCount,
        presentation: page.presentation,
        nextOffset: page.nextOffset,
        loading: false,
      }
    } catch (error) {
      if (request === detailsRequest) details.value = null
      throw error
    }
  }

  function closeDetails(): void {
    detailsRequest += 1
    details.value = null
  }

  /**
   * The open details after a run: the list of an item that holds nothing now closes; another item's
   * list is read again under the scan the run left (the one it was read under is gone).
   */
  function followDetails(): void {
    const open = details.value
    if (!open) return
    const shown = scan.value?.items.find((item) => item.token === open.token)
    if (!shown || shown.itemCount === 0) {
      closeDetails()
      return
    }
    loadDetails(open.token).catch((error) => {
      log.warn('details_reload_failed', { code: acceptCommandError(error)?.code ?? 'operationFailed' })
    })
  }

  async function prepare(): Promise<void> {
    if (!scan.value || busy.value || selection.value.size === 0) return
    const request = ++prepareRequest
    preparing.value = true
    try {
      const prepared = await call('prepare_privacy_execution', { request: { scanId: scan.value.scanId, tokens: [...selection.value] } })
      if (request !== prepareRequest) return
      plan.value = prepared
      stage.value = 'confirm'
    } finally {
      preparing.value = false
    }
  }

  /** After the confirmation: quit the running programs first when the plan needs it, else run. */
  async function confirm(): Promise<void> {
    if (!plan.value) return
    if (plan.value.requiresBrowserClose) {
      stage.value = 'close'
      return
    }
    await execute([])
  }

  async function closePrograms(sourceIds: string[]): Promise<void> {
    const current = plan.value
    if (!current || busy.value) return
    closing.value = true
    try {
      const closed = await call('close_privacy_browsers', { request: { planId: current.planId, sourceIds, mode: 'graceful' } })
      const remaining = closed.targets.filter((target) => target.remainingProcesses.length > 0).map((target) => target.targetId)
      if (remaining.length === 0) {
        closing.value = false
        await execute([])
        return
      }
      stillRunning.value = remaining
      stage.value = 'force'
      startRefreshing()
    } finally {
      closing.value = false
    }
  }

  async function forceClose(): Promise<void> {
    const current = plan.value
    if (!current || closing.value || stillRunning.value.length === 0) return
    closing.value = true
    try {
      await call('close_privacy_browsers', { request: { planId: current.planId, sourceIds: stillRunning.value, mode: 'force' } })
    } finally {
      closing.value = false
    }
    await refreshStatus()
  }

  function startRefreshing(): void {
    stopRefreshing()
    refreshTimer = setInterval(() => void refreshStatus(), STATUS_REFRESH_MS)
  }

  function stopRefreshing(): void {
    if (refreshTimer) clearInterval(refreshTimer)
    refreshTimer = undefined
  }

  async function refreshStatus(): Promise<void> {
    const current = plan.value
    // Never a second refresh while one is outstanding.
    if (!current || refreshing.value || closing.value || stage.value !== 'force') return
    refreshing.value = true
    try {
      const status = await call('refresh_privacy_browser_status', { request: { planId: current.planId, sourceIds: stillRunning.value } })
      if (refreshFailing.value) log.info('browser_status_refresh_recovered', {})
      refreshFailing.value = false
      stillRunning.value = status.targets.filter((target) => target.runningProcesses.length > 0).map((target) => target.sourceId)
    } catch (error) {
      if (!refreshFailing.value) log.warn('browser_status_refresh_failed', { code: acceptCommandError(error)?.code ?? 'operationFailed' })
      refreshFailing.value = true
      return
    } finally {
      refreshing.value = false
    }
    if (stillRunning.value.length === 0 && stage.value === 'force') {
      stopRefreshing()
      await execute([])
    }
  }

  /** Runs the plan leaving out the sources whose programs still run. */
  async function skipRunning(): Promise<void> {
    const current = plan.value
    if (!current) return
    const skipped = stage.value === 'force' ? stillRunning.value : current.browserCloseRequirements.map((r) => r.sourceId)
    await execute([...skipped])
  }

  async function execute(excludedSourceIds: string[]): Promise<void> {
    const current = plan.value
    if (!current || executing.value || !scan.value) return
    stopRefreshing()
    stage.value = 'executing'
    executing.value = true
    executionProgress.value = null
    const started = Date.now()
    try {
      const done = await listenDuring(
        [() => listen(EVENTS.privacyExecutionProgress, (event) => void (executionProgress.value = event.payload))],
        () => call('execute_privacy', { request: { planId: current.planId, excludedSourceIds } }),
      )
      executedItems.value = current.items
      result.value = done
      if (scan.value) {
        scan.value = foldPrivacyExecution(scan.value, done)
        // What the run carried out is chosen no longer, even where it left entries by design.
        const ran = carriedOut(done)
        selection.value = keepSelectable(new Set([...selection.value].filter((token) => !ran.has(token))), scan.value)
        followDetails()
      }
      log.info('execution_completed', { affectedItemCount: done.affectedItemCount, failedItemCount: done.failedItemCount, elapsedMs: Date.now() - started })
      useHistoryStore().afterRun(done.historySaved)
      void useStorageScopeStore().refreshSystemDisk().catch(() => undefined)
    } catch (error) {
      log.warn('execution_failed', { code: acceptCommandError(error)?.code ?? 'operationFailed' })
      if (!cancelled(error)) useErrorStore().reportError(error)
    } finally {
      executing.value = false
      executionProgress.value = null
      plan.value = null
      stage.value = 'idle'
      stillRunning.value = []
    }
  }

  async function cancelExecution(): Promise<void> {
    await call('cancel_privacy_execution')
  }

  function dismissResult(): void {
    result.value = null
  }

  /**
   * Runs again what a running browser held back: the same items prepared anew, and, while the
   * browser still runs, straight to closing it (the user confirmed these items already).
   */
  async function retryAfterClosing(tokens: string[]): Promise<void> {
    if (!scan.value || busy.value) return
    result.value = null
    const known = new Set(scan.value.items.map((item) => item.token))
    selection.value = new Set(tokens.filter((token) => known.has(token)))
    await prepare()
    if (plan.value?.requiresBrowserClose) stage.value = 'close'
  }

  return {
    timeRange, scan, selection, scanProgress, details, plan, stage, stillRunning, executionProgress, result, executedItems,
    refreshFailing,
    scanning, preparing, closing, refreshing, executing, busy, groups,
    setTimeRange, runScan, cancelScan, toggle, setSelection, loadDetails, closeDetails, prepare, discardPlan, confirm,
    closePrograms, forceClose, refreshStatus, skipRunning, execute, cancelExecution, dismissResult, retryAfterClosing,
  }
})
