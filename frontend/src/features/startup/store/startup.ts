import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { call, type StartupCatalog, type StartupChangePlan, type StartupChangeResult, type StartupDesiredState } from '@/shared/contract'
import { t } from '@/shared/i18n'
import { createLogger } from '@/shared/logger'
import { useHistoryStore } from '@/features/history/store/history'
import { DISPATCH_DELAY_MS, PAGE_SIZE, enqueue, shownGroups, type StartupBatch, type StartupFilter } from '../model/startup-model'

const log = createLogger('startup')

export type StartupOutcome =
  | { kind: 'done'; batch: StartupBatch; result: StartupChangeResult; names: string[] }
  | { kind: 'failed'; batch: StartupBatch; error: unknown }

export const useStartupStore = defineStore('startup', () => {
  const catalog = shallowRef<StartupCatalog | null>(null)
  const scanning = ref(false)
  const filter = ref<StartupFilter>('all')
  const search = ref('')
  const limit = ref(PAGE_SIZE)
  const queue = shallowRef<StartupBatch[]>([])
  const active = shallowRef<StartupBatch | null>(null)
  /** A plan shown for review before it runs. */
  const pendingPlan = shallowRef<StartupChangePlan | null>(null)
  const working = ref(false)
  const outcome = shallowRef<StartupOutcome | null>(null)
  const notRefreshed = ref(false)
  /** A plan with changes that need administrator rights is running: the system may be asking for them. */
  const elevating = ref(false)
  let timer: ReturnType<typeof setTimeout> | undefined

  const groups = computed(() => shownGroups(catalog.value, filter.value, search.value))
  const busy = computed(() => scanning.value || working.value || active.value !== null || queue.value.length > 0)

  function resetPaging(): void {
    limit.value = PAGE_SIZE
  }

  async function scan(): Promise<void> {
    if (scanning.value) return
    scanning.value = true
    try {
      catalog.value = await call('scan_startup_catalog')
      resetPaging()
    } finally {
      scanning.value = false
    }
  }

  async function cancelScan(): Promise<void> {
    await call('cancel_startup_catalog_scan')
  }

  function nameOf(id: string): string {
    return catalog.value?.artifacts.find((item) => item.itemId === id)?.displayName ?? id
  }

  function request(itemIds: readonly string[], desiredState: StartupDesiredState, review = false): void {
    queue.value = enqueue(queue.value, active.value, itemIds, desiredState, review)
    log.info('startup_change_queued', { count: itemIds.length, desiredState, review })
    schedule(DISPATCH_DELAY_MS)
  }

  function schedule(delay: number): void {
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = undefined
      void dispatch()
    }, delay)
  }

  function needsReview(batch: StartupBatch, plan: StartupChangePlan): boolean {
    return (
      batch.review ||
      batch.desiredState === 'removed' ||
      plan.items.length < batch.itemIds.length ||
      plan.skippedItems.length > 0 ||
      plan.items.some((item) => item.warnings.includes('affectsOtherTriggers'))
    )
  }

  async function dispatch(): Promise<void> {
    if (active.value || working.value || pendingPlan.value || !catalog.value) return
    const [batch, ...rest] = queue.value
    if (!batch) return
    queue.value = rest
    active.value = batch
    log.info('startup_change_batch_dispatched', { count: batch.itemIds.length, desiredState: batch.desiredState })
    working.value = true
    try {
      const plan = await call('prepare_startup_change', {
        selection: { scanId: catalog.value.scanId, itemIds: batch.itemIds, desiredState: batch.desiredState },
      })
      working.value = false
      if (needsReview(batch, plan)) {
        pendingPlan.value = plan
        return
      }
      await execute(plan)
    } catch (error) {
      outcome.value = { kind: 'failed', batch, error }
      finishBatch()
    } finally {
      working.value = false
    }
  }

  async function execute(plan: StartupChangePlan): Promise<void> {
    const batch = active.value
    if (!batch) return
    pendingPlan.value = null
    working.value = true
    try {
      const names = plan.items.map((item) => nameOf(item.itemId))
      elevating.value = plan.items.some((item) => item.requiresElevation)
      const result = await call('execute_startup_change', { planId: plan.planId, authorizationPrompt: t('startup.authorizationPrompt') })
      notRefreshed.value = result.catalog === null
      if (result.catalog) catalog.value = result.catalog
      outcome.value = { kind: 'done', batch, result, names }
      useHistoryStore().afterRun(result.historySaved)
    } catch (error) {
      outcome.value = { kind: 'failed', batch, error }
    } finally {
      working.value = false
      elevating.value = false
      finishBatch()
    }
  }

  /** Runs the plan under review. The plan is taken here, so closing the dialog afterwards finds nothing to dismiss. */
  function confirmPlan(): Promise<void> {
    const plan = pendingPlan.value
    if (!plan) return Promise.resolve()
    return execute(plan)
  }

  function dismissPlan(): void {
    if (!pendingPlan.value) return
    pendingPlan.value = null
    finishBatch()
  }

  function finishBatch(): void {
    active.value = null
    if (queue.value.length > 0) schedule(0)
  }

  async function cancel(): Promise<void> {
    log.info('startup_change_queue_cancelled', {
      batchCount: queue.value.length,
      itemCount: queue.value.reduce((n, batch) => n + batch.itemIds.length, 0),
    })
    queue.value = []
    if (timer) clearTimeout(timer)
    timer = undefined
    await call('cancel_startup_change')
  }

  return {
    catalog, scanning, filter, search, limit, queue, active, pendingPlan, working, outcome, notRefreshed, elevating,
    groups, busy, resetPaging, scan, cancelScan, request, execute, confirmPlan, dismissPlan, cancel,
  }
})
