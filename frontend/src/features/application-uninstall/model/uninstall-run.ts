import type {
  ApplicationUninstallBatchPreparation,
  ApplicationUninstallBatchResult,
  ApplicationUninstallBatchSelectionInput,
  ApplicationUninstallCandidate,
  ApplicationUninstallExecutionProgressEvent,
  ApplicationUninstallPlanResult,
} from '@/shared/contract'
import { isActionable } from './catalog-list'

/**
 * Where an uninstall run stands: running applications among the choice are closed first
 * (`closing`), the confirm dialog shows while `confirming`.
 */
export type RunPhase = 'idle' | 'closing' | 'preparing' | 'confirming' | 'running' | 'finished'

/** What became of one application of a run, as its result row says it. */
export type RunOutcome = 'completed' | 'restartRequired' | 'cancelled' | 'failed'

/** An application's row while a run goes on: `waiting` until the run reaches it. */
export type ProgressState = 'waiting' | 'running' | 'completed' | 'cancelled' | 'failed'

/**
 * Where the close step stands: asking the chosen running applications to close, offering to force
 * what stayed running, or waiting for the user to close what the back end cannot end itself.
 */
export type CloseStage = 'graceful' | 'force' | 'manual'

/** Whether the application must be closed before its uninstaller can run. */
export function isRunning(candidate: ApplicationUninstallCandidate): boolean {
  return candidate.capability === 'applicationRunning'
}

/**
 * Only an installed application the back end can act on, or one that can once it is closed, may
 * be chosen, and only with something its uninstall takes by default.
 */
export function isSelectable(candidate: ApplicationUninstallCandidate): boolean {
  return (
    candidate.recordState === 'installed' &&
    (isActionable(candidate) || isRunning(candidate)) &&
    candidate.components.some((c) => c.defaultSelected || c.risk === 'required')
  )
}

/** A preview that already fails an item means the machine changed since the list was read. */
export function previewFailed(preparation: ApplicationUninstallBatchPreparation): boolean {
  const preview = preparation.preview
  return (
    preview.failedItemCount > 0 ||
    preview.failedApplicationCount > 0 ||
    preview.results.some((r) => r.failedItemCount > 0 || r.actions.some((a) => a.status === 'failed'))
  )
}

/** Whether a chosen component may hold the user's own data. */
export function choosesUserData(candidates: readonly ApplicationUninstallCandidate[]): boolean {
  const chosen = new Set(candidates.flatMap((c) => selectionOf(c).componentIds))
  return candidates.some((c) => c.components.some((k) => k.risk === 'userData' && chosen.has(k.componentId)))
}

/**
 * The applications a run took off the machine: those whose program files or uninstaller step
 * completed, and those whose uninstaller step failed because the uninstaller itself is gone.
 */
export function uninstalledApplicationIds(result: ApplicationUninstallBatchResult): Set<string> {
  return new Set(
    result.results
      .filter((r) =>
        r.actions.some(
          (a) =>
            ((a.kind === 'applicationBinary' || a.kind === 'nativeInstaller') && a.status === 'completed') ||
            (a.kind === 'nativeInstaller' && a.status === 'failed' && a.reason === 'componentUnavailable'),
        ),
      )
      .map((r) => r.applicationId),
  )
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
 * One application's outcome: any cancelled step (a declined uninstaller, a stopped run) cancels
 * it, then any failed step fails it; a finished one that asks for a restart says so.
 */
export function outcomeOf(result: ApplicationUninstallPlanResult): RunOutcome {
  if (result.actions.length === 0 || result.actions.some((a) => a.status === 'cancelled')) return 'cancelled'
  if (result.failedItemCount > 0 || result.actions.some((a) => a.status === 'failed')) return 'failed'
  return result.restartRequired ? 'restartRequired' : 'completed'
}

/** How many applications still have their own uninstaller window open after the run. */
export function continuingUninstallers(result: ApplicationUninstallBatchResult): number {
  return result.results.filter((r) => r.actions.some((a) => a.reason === 'externalUninstallerContinuing')).length
}

/** The first reason a failed application gives, for its result row. */
export function failureReasonOf(result: ApplicationUninstallPlanResult): string | null {
  return result.actions.find((a) => a.reason !== null)?.reason ?? null
}
