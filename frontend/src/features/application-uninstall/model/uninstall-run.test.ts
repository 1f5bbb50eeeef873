import { describe, expect, it } from 'vitest'
import type { ApplicationUninstallPlanResult } from '@/shared/contract'
import { outcomeOf, progressStates } from './uninstall-run'

const result = (restartRequired: boolean, ...statuses: string[]): ApplicationUninstallPlanResult =>
  ({
    restartRequired,
    failedItemCount: statuses.filter((s) => s === 'failed').length,
    actions: statuses.map((status) => ({ status, reason: status === 'failed' ? 'nativeInstallerFailed' : null })),
  }) as unknown as ApplicationUninstallPlanResult

describe('the result row of an application', () => {
  it.each([
    ['every step done', result(false, 'completed'), 'completed'],
    ['done, asking for a restart', result(true, 'completed'), 'restartRequired'],
    ['a declined uninstaller', result(false, 'cancelled'), 'cancelled'],
    ['a failed step after a done one', result(true, 'completed', 'failed'), 'failed'],
    ['a failed step beside a cancelled one', result(false, 'cancelled', 'failed'), 'failed'],
    ['nothing reached before the run stopped', result(false), 'cancelled'],
  ])('%s', (_, given, outcome) => {
    expect(outcomeOf(given)).toBe(outcome)
  })
})

describe('the progress rows of a run', () => {
  it('marks finished applications by their status, the current one running and the rest waiting', () => {
    const states = progressStates(['a', 'b', 'c', 'd'], {
      stage: 'uninstalling',
      currentApplicationId: 'c',
      completedApplications: [
        { applicationId: 'a', status: 'completed', releasedBytes: 1 },
        { applicationId: 'b', status: 'failed', releasedBytes: 0 },
      ],
    } as never)
    expect(Object.fromEntries(states)).toEqual({ a: 'completed', b: 'failed', c: 'running', d: 'waiting' })
    expect(Object.fromEntries(progressStates(['a'], undefined))).toEqual({ a: 'waiting' })
  })
})
