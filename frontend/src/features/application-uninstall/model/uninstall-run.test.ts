import { describe, expect, it } from 'vitest'
import type { ApplicationUninstallPlanResult } from '@/shared/contract'
import type { ApplicationUninstallBatchPreparation, ApplicationUninstallBatchResult } from '@/shared/contract'
import { outcomeOf, previewFailed, progressStates, uninstalledApplicationIds } from './uninstall-run'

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
    ['a failed step beside a cancelled one', result(false, 'cancelled', 'failed'), 'cancelled'],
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

describe('what a run took off the machine', () => {
  const app = (id: string, ...actions: Array<[string, string, string | null]>) => ({
    applicationId: id,
    actions: actions.map(([kind, status, reason]) => ({ kind, status, reason })),
  })
  it('counts an application whose program or uninstaller step completed, or whose uninstaller is gone', () => {
    const ran = {
      results: [
        app('binary', ['applicationBinary', 'completed', null]),
        app('native', ['nativeInstaller', 'completed', null], ['applicationSupport', 'failed', 'permanentDeleteFailed']),
        app('gone', ['nativeInstaller', 'failed', 'componentUnavailable']),
        app('refused', ['nativeInstaller', 'failed', 'nativeInstallerFailed']),
        app('declined', ['nativeInstaller', 'cancelled', null]),
        app('data-only', ['applicationSupport', 'completed', null]),
      ],
    } as unknown as ApplicationUninstallBatchResult
    expect([...uninstalledApplicationIds(ran)].sort()).toEqual(['binary', 'gone', 'native'])
  })
})

describe('a preview that already fails', () => {
  const preview = (failedItemCount: number, failedApplicationCount: number, actionStatus: string) =>
    ({
      preview: {
        failedItemCount,
        failedApplicationCount,
        results: [{ failedItemCount: 0, actions: [{ status: actionStatus }] }],
      },
    }) as unknown as ApplicationUninstallBatchPreparation
  it.each([
    [preview(0, 0, 'previewed'), false],
    [preview(1, 1, 'failed'), true],
    [preview(0, 1, 'previewed'), true],
    [preview(0, 0, 'failed'), true],
  ])('%#', (given, refused) => {
    expect(previewFailed(given)).toBe(refused)
  })
})
