import type {
  ApplicationLeftoverCandidate,
  ApplicationLeftoverExecutionResult,
  ApplicationLeftoverPlanItemInput,
} from '@/shared/contract'

/**
 * The reviewed items sent for deletion: each chosen candidate with the size, file count and
 * fingerprint the page was shown, so the back end refuses a folder that changed since.
 */
export function reviewedItemsOf(
  candidates: readonly ApplicationLeftoverCandidate[],
  chosen: ReadonlySet<string>,
): ApplicationLeftoverPlanItemInput[] {
  return candidates
    .filter((c) => chosen.has(c.candidateId))
    .map((c) => ({
      candidateId: c.candidateId,
      expectedBytes: c.bytes,
      expectedFileCount: c.fileCount,
      expectedSnapshotFingerprint: c.snapshotFingerprint,
    }))
}

export interface LeftoverOutcome {
  removed: number
  failed: number
  releasedBytes: number
}

/** What a deletion did, counted from its actions: an item the run never reached is neither removed nor failed. */
export function leftoverOutcome(result: ApplicationLeftoverExecutionResult): LeftoverOutcome {
  return {
    removed: result.actions.filter((a) => a.status === 'completed').length,
    failed: result.actions.filter((a) => a.status === 'failed').length,
    releasedBytes: result.releasedBytes,
  }
}
