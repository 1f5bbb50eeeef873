import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { call, type ApplicationLeftoverExecutionResult, type ApplicationLeftoverScanResult } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useHistoryStore } from '@/features/history/store/history'
import { reviewedItemsOf } from '../model/leftovers'

const log = createLogger('application-uninstall')

/**
 * The leftovers review: what uninstalled applications left behind, the folders the user keeps
 * chosen, and what their deletion did. Deletion sends only what the last scan showed.
 */
export const useApplicationLeftoverStore = defineStore('application-leftovers', () => {
  const open = ref(false)
  const scanning = ref(false)
  const deleting = ref(false)
  const found = shallowRef<ApplicationLeftoverScanResult | null>(null)
  const chosen = shallowRef(new Set<string>())
  const result = shallowRef<ApplicationLeftoverExecutionResult | null>(null)

  const chosenCandidates = computed(() => (found.value?.candidates ?? []).filter((c) => chosen.value.has(c.candidateId)))
  const chosenBytes = computed(() => chosenCandidates.value.reduce((sum, c) => sum + c.bytes, 0))

  async function scan(): Promise<void> {
    if (scanning.value || deleting.value) return
    useErrorStore().clearError()
    open.value = true
    scanning.value = true
    result.value = null
    try {
      const answer = await call('scan_application_leftovers')
      found.value = answer
      chosen.value = new Set(answer.candidates.filter((c) => c.defaultSelected).map((c) => c.candidateId))
      log.info('leftovers_scanned', { candidates: answer.candidates.length, supported: answer.supported })
    } catch (error) {
      found.value = null
      chosen.value = new Set()
      log.error('operation_failed', { operation: 'scan_application_leftovers', error })
      useErrorStore().reportError(error)
    } finally {
      scanning.value = false
    }
  }

  function toggle(candidateId: string): void {
    if (deleting.value || !found.value?.candidates.some((c) => c.candidateId === candidateId)) return
    const next = new Set(chosen.value)
    if (next.has(candidateId)) next.delete(candidateId)
    else next.add(candidateId)
    chosen.value = next
  }

  /** Deletes the chosen folders; its result replaces the list, which a new scan reads again. */
  async function remove(): Promise<void> {
    const items = reviewedItemsOf(found.value?.candidates ?? [], chosen.value)
    if (deleting.value || scanning.value || items.length === 0) return
    useErrorStore().clearError()
    deleting.value = true
    try {
      const answer = await call('execute_application_leftovers', {
        reviewedItems: items,
        dryRun: false,
        deepCleanupOperationId: globalThis.crypto.randomUUID(),
      })
      log.info('leftovers_deleted', { removed: answer.affectedItemCount, failed: answer.failedItemCount })
      found.value = null
      chosen.value = new Set()
      result.value = answer
      // The history already shown lists the deletion too.
      if (answer.historySaved) useHistoryStore().reloadSilently()
    } catch (error) {
      log.error('operation_failed', { operation: 'execute_application_leftovers', error })
      useErrorStore().reportError(error)
    } finally {
      deleting.value = false
    }
  }

  function close(): void {
    if (scanning.value || deleting.value) return
    open.value = false
    found.value = null
    chosen.value = new Set()
    result.value = null
  }

  return { open, scanning, deleting, found, chosen, result, chosenCandidates, chosenBytes, scan, toggle, remove, close }
})
