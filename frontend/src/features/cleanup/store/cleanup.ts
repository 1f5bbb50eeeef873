import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { acceptCommandError } from '@/shared/command-error'
import {
  call,
  EVENTS,
  listen,
  type CleanupExecutionProgressEvent,
  type CleanupExecutionResult,
  type CleanupScanResult,
  type ScanProgress,
} from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useHistoryStore } from '@/features/history/store/history'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import {
  foldExecution,
  newOperationId,
  rulesForMode,
  selectedBytes,
  selectedFileCount,
  selectionModeOf,
  type SelectionMode,
} from '../model/cleanup-model'

const log = createLogger('cleanup')

export type CleanupOperation = 'idle' | 'scanning' | 'cancelling' | 'previewing' | 'cleaning'

function isCancellation(error: unknown): boolean {
  return acceptCommandError(error)?.code === 'operationCancelled'
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((p, i) => p === b[i])

export const useCleanupStore = defineStore('cleanup', () => {
  const scan = shallowRef<CleanupScanResult | undefined>(undefined)
  const scanExclusions = ref<string[]>([])
  const operation = ref<CleanupOperation>('idle')
  const closingApplications = ref(false)
  const scanProgress = shallowRef<ScanProgress | undefined>(undefined)
  const executionProgress = shallowRef<CleanupExecutionProgressEvent | undefined>(undefined)
  const executingRuleIds = ref<string[]>([])
  const lastResult = shallowRef<CleanupExecutionResult | undefined>(undefined)
  const selected = ref<Set<string>>(new Set())
  let cancelRequested = false
  let executionStarted = false

  const rules = computed(() => scan.value?.rules ?? [])
  const busy = computed(() => operation.value !== 'idle' || closingApplications.value)
  const selectionMode = computed<SelectionMode>(() => selectionModeOf(rules.value, selected.value))
  const selectedSize = computed(() => selectedBytes(rules.value, selected.value))
  const selectedItems = computed(() => selectedFileCount(rules.value, selected.value))

  function choose(mode: 'smart' | 'all' | 'none'): void {
    selected.value = mode === 'none' ? new Set() : rulesForMode(rules.value, mode)
  }

  function toggleRule(ruleId: string): void {
    const rule = rules.value.find((r) => r.ruleId === ruleId)
    if (!rule?.selectable) return
    const next = new Set(selected.value)
    if (next.has(ruleId)) next.delete(ruleId)
    else next.add(ruleId)
    selected.value = next
  }

  async function startScan(): Promise<void> {
    if (busy.value) return
    useErrorStore().clearError()
    operation.value = 'scanning'
    scanProgress.value = undefined
    let unlisten: (() => void) | undefined
    try {
      const storage = useStorageScopeStore()
      await storage.loadExclusions()
      const excludedPaths = storage.excludedPaths('cleanup')
      unlisten = await listen(EVENTS.cleanupScanProgress, (event) => {
        scanProgress.value = event.payload
      })
      const answer = await call('scan_cleanup_candidates', { scanScope: { mode: 'standard' }, excludedPaths })
      await storage.loadExclusions()
      if (!sameList(storage.excludedPaths('cleanup'), excludedPaths)) {
        log.info('stale_scan_result_ignored')
        return
      }
      scan.value = answer
      scanExclusions.value = excludedPaths
      lastResult.value = undefined
      choose('smart')
      log.info('scan_finished', { rules: answer.rules.length, reclaimableBytes: answer.reclaimableBytes })
    } catch (error) {
      if (isCancellation(error)) return
      log.error('operation_failed', { operation: 'scan_cleanup_candidates', error })
      useErrorStore().reportError(error)
    } finally {
      unlisten?.()
      operation.value = 'idle'
      scanProgress.value = undefined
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
    if (busy.value || !scan.value || selected.value.size === 0) return
    const ruleIds = rules.value.filter((rule) => selected.value.has(rule.ruleId)).map((rule) => rule.ruleId)
    operation.value = dryRun ? 'previewing' : 'cleaning'
    executingRuleIds.value = ruleIds
    executionProgress.value = undefined
    lastResult.value = undefined
    cancelRequested = false
    executionStarted = false
    let unlisten: (() => void) | undefined
    try {
      unlisten = await listen(EVENTS.cleanupExecutionProgress, (event) => {
        executionProgress.value = event.payload
        if (event.payload.plannedRuleIds.length > 0) executingRuleIds.value = event.payload.plannedRuleIds
        if (!executionStarted) {
          executionStarted = true
          // A stop asked for before the run reported anything is sent now.
          if (cancelRequested) void call('cancel_cleanup_execution')
        }
      })
      const result = await call('execute_cleanup', {
        request: { ruleIds, dryRun, projectRoots: [], sourceSelections: [] },
        scanScope: { mode: 'standard' },
        excludedPaths: scanExclusions.value,
        deepCleanupOperationId: newOperationId(),
      })
      lastResult.value = result
      if (!dryRun && scan.value) {
        scan.value = foldExecution(scan.value, result.actions)
        const done = new Set(result.actions.filter((a) => a.status === 'completed').map((a) => a.ruleId))
        selected.value = new Set([...selected.value].filter((id) => !done.has(id)))
      }
      if (result.historySaved) useHistoryStore().reloadSilently()
      log.info('cleanup_finished', { released: result.releasedBytes, failed: result.failedItemCount })
    } catch (error) {
      if (!isCancellation(error)) {
        log.error('operation_failed', { operation: 'execute_cleanup', error })
        useErrorStore().reportError(error)
      }
    } finally {
      unlisten?.()
      operation.value = 'idle'
      executionProgress.value = undefined
    }
  }

  async function cancelExecution(): Promise<void> {
    if (operation.value !== 'cleaning' && operation.value !== 'previewing') return
    cancelRequested = true
    if (!executionStarted) return
    try {
      await call('cancel_cleanup_execution')
    } catch (error) {
      useErrorStore().reportError(error)
    }
  }

  function dismissResult(): void {
    lastResult.value = undefined
  }

  return {
    scan,
    operation,
    closingApplications,
    scanProgress,
    executionProgress,
    executingRuleIds,
    lastResult,
    selected,
    rules,
    busy,
    selectionMode,
    selectedSize,
    selectedItems,
    choose,
    toggleRule,
    startScan,
    cancelScan,
    closeApplications,
    execute,
    cancelExecution,
    dismissResult,
  }
})
