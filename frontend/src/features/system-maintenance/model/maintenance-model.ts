import type { SystemMaintenanceCatalog, SystemMaintenanceJob, SystemMaintenanceJobStatus, SystemMaintenanceTask } from '@/shared/contract'

export const MAX_FINISHED_EXECUTIONS = 64
const STATUS_ORDER: readonly SystemMaintenanceJobStatus[] = ['queued', 'running', 'cancelling', 'finished']

export type JobUpdateOutcome =
  | { kind: 'applied'; jobs: Map<string, SystemMaintenanceJob>; statusChanged: boolean; previous?: SystemMaintenanceJob }
  | { kind: 'stale' }
  | { kind: 'regression' }

/**
 * Applies one job update. Events and command answers race each other, so only a newer revision
 * counts, and a job never goes back in its life (a late "running" after "finished" is dropped).
 */
export function applyJobUpdate(jobs: ReadonlyMap<string, SystemMaintenanceJob>, job: SystemMaintenanceJob): JobUpdateOutcome {
  const held = jobs.get(job.executionId)
  if (held && job.revision <= held.revision) return { kind: 'stale' }
  if (held && STATUS_ORDER.indexOf(job.status) < STATUS_ORDER.indexOf(held.status)) return { kind: 'regression' }
  const next = new Map(jobs)
  next.set(job.executionId, job)
  return { kind: 'applied', jobs: pruneFinished(next), statusChanged: held?.status !== job.status, previous: held }
}

function finishOrder(job: SystemMaintenanceJob): number {
  return job.finishedAtMs ?? job.queuedAtMs
}

/** Keeps the newest finished executions; unfinished ones are never dropped. */
export function pruneFinished(jobs: Map<string, SystemMaintenanceJob>): Map<string, SystemMaintenanceJob> {
  const finished = [...jobs.values()].filter((j) => j.status === 'finished')
  if (finished.length <= MAX_FINISHED_EXECUTIONS) return jobs
  finished.sort((a, b) => finishOrder(a) - finishOrder(b))
  for (const job of finished.slice(0, finished.length - MAX_FINISHED_EXECUTIONS)) jobs.delete(job.executionId)
  return jobs
}

/** The latest execution of a task started from the given scan. */
export function lastExecution(jobs: ReadonlyMap<string, SystemMaintenanceJob>, scanId: string, taskId: string): SystemMaintenanceJob | undefined {
  let latest: SystemMaintenanceJob | undefined
  for (const job of jobs.values()) {
    if (job.scanId !== scanId || job.taskId !== taskId) continue
    if (!latest || job.queuedAtMs >= latest.queuedAtMs) latest = job
  }
  return latest
}

/** A failure that changed nothing may simply be tried again. */
export function isRetry(job: SystemMaintenanceJob | undefined): boolean {
  return job?.status === 'finished' && job.result?.status === 'failed' && job.result.mutationState === 'notChanged'
}

/**
 * A task that finished from this scan runs again only from a fresh one: the state it was chosen for
 * may have changed, so the list is checked again before the task runs a second time.
 */
export function needsRecheck(task: SystemMaintenanceTask, catalog: SystemMaintenanceCatalog, jobs: ReadonlyMap<string, SystemMaintenanceJob>): boolean {
  const last = lastExecution(jobs, catalog.scanId, task.taskId)
  return last?.status === 'finished' && !isRetry(last)
}

export type RunRefusal = 'scanning' | 'unavailable' | 'healthy' | 'inProgress' | 'recheckBlocked' | undefined

/** Why a task cannot be started now, if it cannot. */
export function runRefusal(task: SystemMaintenanceTask, catalog: SystemMaintenanceCatalog, jobs: ReadonlyMap<string, SystemMaintenanceJob>, scanning: boolean): RunRefusal {
  if (scanning) return 'scanning'
  if (task.status === 'unavailable') return 'unavailable'
  if (task.status === 'healthy') return 'healthy'
  const last = lastExecution(jobs, catalog.scanId, task.taskId)
  if (last && last.status !== 'finished') return 'inProgress'
  // The check that must come first is refused while any task runs.
  if (needsRecheck(task, catalog, jobs) && [...jobs.values()].some(isActive)) return 'recheckBlocked'
  return undefined
}

export function isActive(job: SystemMaintenanceJob): boolean {
  return job.status !== 'finished'
}

