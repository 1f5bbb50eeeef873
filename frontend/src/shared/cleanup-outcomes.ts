// What became of one cleanup rule in a run, in the words the cleanup result and the history share.
import type { CleanupActionResult } from '@/shared/contract'

// One word per outcome: why a rule was skipped or what it left in place is its reason, shown beside it.
export type RuleOutcome = 'done' | 'noChange' | 'incomplete' | 'cancelled' | 'skipped'

/** What an outcome is read from: a run's answer and a history record both hold it. */
export type ActionFacts = Pick<CleanupActionResult, 'status' | 'reasonCode' | 'affectedItemCount' | 'releasedBytes'>

/** Everything the rule could free went; only the mount inside it stayed, as it must. */
export function leftAroundMount(action: ActionFacts): boolean {
  return action.status === 'partial' && action.reasonCode === 'mountedFileSystem'
}

export function outcomeOf(action: ActionFacts): RuleOutcome {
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

/**
 * The rows of one deep cleanup by how they ended, each row once: a rule, or one application
 * leftover location. A row stopped by the user, or never reached, is in none of them.
 */
export interface RowTally {
  processed: number
  skipped: number
  failed: number
}

/** What a rule row counts as; the history's own words for a run the program was stopped in come first. */
function ruleRowKind(action: ActionFacts): keyof RowTally | undefined {
  if (action.status === 'notReached') return undefined
  if (action.status === 'cutShort') return 'failed'
  switch (outcomeOf(action)) {
    case 'done':
    case 'noChange':
      return 'processed'
    case 'skipped':
      return 'skipped'
    case 'incomplete':
      return 'failed'
    case 'cancelled':
      return undefined
  }
}

function leftoverRowKind(status: string): keyof RowTally | undefined {
  if (status === 'completed' || status === 'previewed') return 'processed'
  return status === 'failed' ? 'failed' : undefined
}

/** Counts the rule rows and the leftover rows of one run. */
export function tallyRows(
  rules: readonly ActionFacts[],
  leftoverStatuses: readonly string[] = [],
): RowTally {
  const tally: RowTally = { processed: 0, skipped: 0, failed: 0 }
  for (const kind of [...rules.map(ruleRowKind), ...leftoverStatuses.map(leftoverRowKind)]) {
    if (kind) tally[kind] += 1
  }
  return tally
}
