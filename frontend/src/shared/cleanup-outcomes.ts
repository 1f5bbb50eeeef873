// What became of one cleanup rule in a run, in the words the cleanup result and the history share.
import type { CleanupActionResult } from '@/shared/contract'

// One word per outcome: why a rule was skipped or what it left in place is its reason, shown beside it.
export type RuleOutcome = 'done' | 'noChange' | 'incomplete' | 'cancelled' | 'skipped'

/** Everything the rule could free went; only the mount inside it stayed, as it must. */
export function leftAroundMount(action: CleanupActionResult): boolean {
  return action.status === 'partial' && action.reasonCode === 'mountedFileSystem'
}

export function outcomeOf(action: CleanupActionResult): RuleOutcome {
  if (action.reasonCode === 'cancelled') return 'cancelled'
  if (action.reasonCode === 'runningProcesses') return 'skipped'
  if (leftAroundMount(action)) return 'done'
  if (action.status === 'blocked') return 'skipped'
  if (action.status === 'completed' || action.status === 'previewed') {
    return action.affectedItemCount === 0 && action.releasedBytes === 0 && action.status === 'completed'
      ? 'noChange'
      : 'done'
  }
  return 'incomplete'
}
