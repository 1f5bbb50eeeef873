import type {
  ApplicationUninstallBatchPreparation,
  ApplicationUninstallBatchSelectionInput,
  ApplicationUninstallCandidate,
  ApplicationUninstallExecutionProgressEvent,
  ApplicationUninstallPlanResult,
} from '@/shared/contract'
import { isActionable } from './catalog-list'

/** Where an uninstall run stands: the confirm dialog shows while `confirming`. */
export type RunPhase = 'idle' | 'preparing' | 'confirming' | 'running' | 'finished'

/** What became of one application of a run, as its result row says it. */
export type RunOutcome = 'completed' | 'restartRequired' | 'cancelled' | 'failed'

/** An application's row while a run goes on: `waiting` until the run reaches it. */
export type ProgressState = 'waiting' | 'running' | 'completed' | 'cancelled' | 'failed'

/** Only an installed application the back end can act on may be chosen. */
export function isSelectable(candidate: ApplicationUninstallCandidate): boolean {
  return candidate.recordState === 'installed' && isActionable(candidate) && candidate.components.length > 0
}

/** The components an uninstall takes by default: the uninstaller always, user data only when it is offered by default. */
export function selectionOf(candidate: ApplicationUninstallCandidate): ApplicationUninstallBatchSelectionInput {
  return {
    applicationId: candidate.applicationId,
    componentIds: candidate.components.filter((c) => c.defaultSelected || c.risk === 'required').map((c) => c.componentId),
  }
}

export interface ConfirmRow {
  applicationId: string
  name: string
  installerKind: ApplicationUninstallCandidate['installerKind']
  executionMode: ApplicationUninstallCandidate['executionMode']
  needsElevation: boolean
  expectedBytes: number
}

/** What the confirm dialog lists: one row per plan of the prepared batch, with what the catalog said of it. */
export function confirmRows(
  preparation: ApplicationUninstallBatchPreparation,
  known: ReadonlyMap<string, ApplicationUninstallCandidate>,
): ConfirmRow[] {
  return preparation.plan.plans.map((plan) => {
    const candidate = known.get(plan.applicationId)
    return {
      applicationId: plan.applicationId,
      name: candidate?.name ?? plan.applicationId,
      installerKind: candidate?.installerKind ?? null,
      executionMode: candidate?.executionMode ?? null,
      needsElevation: candidate?.capability === 'requiresElevation',
      expectedBytes: plan.expectedBytes,
    }
  })
}

/** Each application's state from the latest progress event; an application not yet reported waits. */
export function progressStates(
  applicationIds: readonly string[],
  event: ApplicationUninstallExecutionProgressEvent | undefined,
): Map<string, ProgressState> {
  const done = new Map((event?.completedApplications ?? []).map((a) => [a.applicationId, a.status] as const))
  return new Map(
    applicationIds.map((id): [string, ProgressState] => {
      const status = done.get(id)
      if (status) return [id, status]
      return [id, event?.currentApplicationId === id ? 'running' : 'waiting']
    }),
  )
}

/**
 * One application's outcome: any failed step fails it, then any cancelled step (a declined
 * uninstaller) cancels it; a finished one that asks for a restart says so.
 */
export function outcomeOf(result: ApplicationUninstallPlanResult): RunOutcome {
  if (result.failedItemCount > 0 || result.actions.some((a) => a.status === 'failed')) return 'failed'
  if (result.actions.some((a) => a.status === 'cancelled')) return 'cancelled'
  if (result.actions.length === 0) return 'cancelled'
  return result.restartRequired ? 'restartRequired' : 'completed'
}

/** The first reason a failed application gives, for its result row. */
export function failureReasonOf(result: ApplicationUninstallPlanResult): string | null {
  return result.actions.find((a) => a.reason !== null)?.reason ?? null
}
