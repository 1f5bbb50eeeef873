import { describe, expect, it } from 'vitest'
import type { SystemMaintenanceCatalog, SystemMaintenanceJob, SystemMaintenanceTask } from '@/shared/contract'
import { applyJobUpdate, isRetry, MAX_FINISHED_EXECUTIONS, needsRecheck, runRefusal } from './maintenance-model'

function job(overrides: Partial<SystemMaintenanceJob>): SystemMaintenanceJob {
  return {
    executionId: 'e1',
    scanId: 's1',
    taskId: 'windows.maintenance.dns-cache',
    revision: 1,
    status: 'queued',
    cancelable: true,
    queuedAtMs: 1000,
    startedAtMs: null,
    finishedAtMs: null,
    progress: null,
    result: null,
    ...overrides,
  }
}
const finished = (id: string, at: number): SystemMaintenanceJob =>
  job({ executionId: id, status: 'finished', revision: 3, cancelable: false, queuedAtMs: at - 10, finishedAtMs: at })

describe('job updates', () => {
  it.each([
    { name: 'an older revision', held: job({ revision: 5, status: 'running' }), update: job({ revision: 4, status: 'running' }), kind: 'stale' },
    { name: 'the same revision', held: job({ revision: 5, status: 'running' }), update: job({ revision: 5, status: 'finished' }), kind: 'stale' },
    { name: 'running after finished', held: job({ revision: 5, status: 'finished' }), update: job({ revision: 9, status: 'running' }), kind: 'regression' },
    { name: 'a newer revision', held: job({ revision: 5, status: 'running' }), update: job({ revision: 6, status: 'cancelling' }), kind: 'applied' },
  ])('$name is $kind', ({ held, update, kind }) => {
    const outcome = applyJobUpdate(new Map([[held.executionId, held]]), update)
    expect(outcome.kind).toBe(kind)
    if (outcome.kind === 'applied') expect(outcome.jobs.get('e1')).toBe(update)
  })

  it('drops the oldest finished execution at the 65th, never an unfinished one', () => {
    const jobs = new Map<string, SystemMaintenanceJob>()
    for (let i = 0; i < MAX_FINISHED_EXECUTIONS; i += 1) jobs.set(`f${i}`, finished(`f${i}`, 10_000 + i))
    // Queued before everything finished: it stays whatever its age.
    jobs.set('waiting', job({ executionId: 'waiting', queuedAtMs: 1 }))
    const outcome = applyJobUpdate(jobs, finished('late', 99_999))
    expect(outcome.kind).toBe('applied')
    if (outcome.kind !== 'applied') return
    expect(outcome.jobs.has('f0')).toBe(false)
    expect(outcome.jobs.has('f1')).toBe(true)
    expect(outcome.jobs.has('late')).toBe(true)
    expect(outcome.jobs.has('waiting')).toBe(true)
    expect(outcome.jobs.size).toBe(MAX_FINISHED_EXECUTIONS + 1)
  })
})

describe('running a task', () => {
  const task = (status: SystemMaintenanceTask['status']): SystemMaintenanceTask => ({
    taskId: 'windows.maintenance.dns-cache',
    category: 'network',
    riskLevel: 'standard',
    status,
    requiresElevation: true,
    requiresRestart: false,
    estimatedDurationSeconds: 5,
    diagnostic: null,
  })
  const catalog = { scanId: 's1' } as SystemMaintenanceCatalog
  const failedUnchanged = job({ status: 'finished', result: { taskId: 'windows.maintenance.dns-cache', status: 'failed', mutationState: 'notChanged', verified: false, requiresRestart: false, failureReason: 'timedOut' } })

  const completed = job({ status: 'finished', result: { taskId: 'windows.maintenance.dns-cache', status: 'completed', mutationState: 'changed', verified: true, requiresRestart: false, failureReason: null } })
  const otherRunning = job({ executionId: 'e2', taskId: 'windows.maintenance.system-disk', status: 'running' })

  it.each([
    { name: 'while scanning', status: 'available', jobs: [], scanning: true, refusal: 'scanning' },
    { name: 'an unavailable task', status: 'unavailable', jobs: [], scanning: false, refusal: 'unavailable' },
    { name: 'a healthy task', status: 'healthy', jobs: [], scanning: false, refusal: 'healthy' },
    { name: 'a task still queued', status: 'available', jobs: [job({})], scanning: false, refusal: 'inProgress' },
    { name: 'a task queued from an older scan', status: 'available', jobs: [job({ scanId: 's0' })], scanning: false, refusal: undefined },
    { name: 'a retry after a failure that changed nothing', status: 'recommended', jobs: [failedUnchanged], scanning: false, refusal: undefined },
    { name: 'a run again, which checks the list first', status: 'available', jobs: [completed], scanning: false, refusal: undefined },
    { name: 'a run again while another task runs', status: 'available', jobs: [completed, otherRunning], scanning: false, refusal: 'recheckBlocked' },
    { name: 'a retry while another task runs', status: 'available', jobs: [failedUnchanged, otherRunning], scanning: false, refusal: undefined },
  ] as const)('$name', ({ status, jobs, scanning, refusal }) => {
    const held = new Map(jobs.map((j) => [j.executionId, j]))
    expect(runRefusal(task(status), catalog, held, scanning)).toBe(refusal)
  })

  it('checks the list again before a task runs a second time, not before a retry', () => {
    expect(needsRecheck(task('available'), catalog, new Map([['e1', completed]]))).toBe(true)
    expect(needsRecheck(task('available'), catalog, new Map([['e1', failedUnchanged]]))).toBe(false)
    expect(needsRecheck(task('available'), { scanId: 's2' } as SystemMaintenanceCatalog, new Map([['e1', completed]]))).toBe(false)
  })

  it('offers a retry only for a failure that changed nothing', () => {
    expect(isRetry(failedUnchanged)).toBe(true)
    expect(isRetry({ ...failedUnchanged, result: { ...failedUnchanged.result!, mutationState: 'mayHaveChanged' } })).toBe(false)
    expect(isRetry(job({ status: 'running' }))).toBe(false)
  })
})
