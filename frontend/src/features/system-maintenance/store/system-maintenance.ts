import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { call, EVENTS, listen, type SystemMaintenanceCatalog, type SystemMaintenanceJob, type SystemMaintenanceTask } from '@/shared/contract'
import { t } from '@/shared/i18n'
import { createLogger } from '@/shared/logger'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import { applyJobUpdate, isActive, needsRecheck, runRefusal } from '../model/maintenance-model'

const log = createLogger('system-maintenance')

/** The reason the system's permission dialog gives, in the interface language the user reads. */
const authorizationPrompt = () => t('systemMaintenance.authorizationPrompt')

type UpdateSource = 'event' | 'command' | 'runtime'

export const useSystemMaintenanceStore = defineStore('system-maintenance', () => {
  const catalog = shallowRef<SystemMaintenanceCatalog | undefined>(undefined)
  const jobs = shallowRef<Map<string, SystemMaintenanceJob>>(new Map())
  const lastResult = shallowRef<SystemMaintenanceJob | undefined>(undefined)
  const scanning = ref(false)
  const restored = ref(false)
  const loadFailed = ref(false)
  let restoring: Promise<void> | undefined
  let unlisten: (() => void) | undefined

  const executions = computed(() => [...jobs.value.values()].sort((a, b) => b.queuedAtMs - a.queuedAtMs))
  const anyActive = computed(() => executions.value.some(isActive))

  function receive(job: SystemMaintenanceJob, source: UpdateSource): void {
    const outcome = applyJobUpdate(jobs.value, job)
    if (outcome.kind === 'regression') {
      log.warn('execution_update_ignored', { executionId: job.executionId, reason: 'statusRegression' })
      return
    }
    if (outcome.kind === 'stale') return
    jobs.value = outcome.jobs
    if (outcome.statusChanged) {
      log.info('execution_state_changed', { executionId: job.executionId, taskId: job.taskId, status: job.status, source })
    }
    if (job.status === 'finished' && job.result && outcome.statusChanged) {
      lastResult.value = job
      log.info('execution_completed', { executionId: job.executionId, taskId: job.taskId, status: job.result.status })
      if (source === 'event' && job.result.mutationState !== 'notChanged') void useStorageScopeStore().refreshSystemDisk().catch(() => undefined)
    }
  }

  async function startListening(): Promise<void> {
    if (unlisten) return
    unlisten = await listen(EVENTS.systemMaintenanceJobUpdated, (event) => receive(event.payload, 'event'))
  }

  async function scan(trigger: 'initialization' | 'user' | 'rerun' = 'user'): Promise<void> {
    if (scanning.value || anyActive.value) return
    scanning.value = true
    try {
      catalog.value = await call('scan_system_maintenance')
      log.info('catalog_scanned', { trigger, items: catalog.value.items.length })
    } finally {
      scanning.value = false
    }
  }

  /** Listens first, so that no update between the read and the subscription is lost. */
  function ensureLoaded(): Promise<void> {
    restoring ??= (async () => {
      loadFailed.value = false
      await startListening()
      const runtime = await call('get_system_maintenance_runtime')
      if (runtime.catalog) catalog.value = runtime.catalog
      for (const job of runtime.executions) receive(job, 'runtime')
      restored.value = true
      log.info('runtime_restored', { catalog: runtime.catalog !== null, executions: runtime.executions.length })
      if (!catalog.value && !anyActive.value) await scan('initialization')
    })().catch((error: unknown) => {
      log.warn('runtime_restore_failed', { error })
      loadFailed.value = true
      restoring = undefined
      throw error
    })
    return restoring
  }

  /**
   * Runs the task shown. One that already ran from this scan is run again from a fresh check of the
   * list, and only while the check still offers it (it may be healthy now).
   */
  async function run(shown: SystemMaintenanceTask): Promise<void> {
    let task: SystemMaintenanceTask | undefined = shown
    if (!catalog.value || runRefusal(task, catalog.value, jobs.value, scanning.value)) return
    if (needsRecheck(task, catalog.value, jobs.value)) {
      const before = catalog.value.scanId
      await scan('rerun')
      if (catalog.value.scanId === before) return
      task = catalog.value.items.find((item) => item.taskId === shown.taskId)
      if (!task || runRefusal(task, catalog.value, jobs.value, scanning.value)) {
        log.info('rerun_not_offered', { taskId: shown.taskId, status: task?.status ?? 'missing' })
        return
      }
    }
    const job = await call('execute_system_maintenance', {
      request: { scanId: catalog.value.scanId, taskId: task.taskId, authorizationPrompt: authorizationPrompt() },
    })
    receive(job, 'command')
  }

  async function cancel(job: SystemMaintenanceJob): Promise<void> {
    if (!job.cancelable || job.status === 'finished') return
    receive(await call('cancel_system_maintenance_execution', { executionId: job.executionId }), 'command')
  }

  return { catalog, jobs, executions, lastResult, scanning, restored, loadFailed, anyActive, receive, scan, ensureLoaded, run, cancel }
})
