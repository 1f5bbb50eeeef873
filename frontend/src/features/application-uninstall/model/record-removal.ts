import type { ApplicationUninstallCandidate } from '@/shared/contract'
import { acceptCommandError } from '@/shared/command-error'
import { sourcesOf } from './catalog-list'

/**
 * A Windows entry whose uninstaller is gone or cannot be run can only leave the list by deleting
 * its registration; the application's files are not touched. An entry known only to a package
 * manager has no registration to delete: the removal would find nothing and the entry would come
 * back with the next scan, so it is not offered.
 */
export function canRemoveRecord(candidate: ApplicationUninstallCandidate): boolean {
  return (
    candidate.platform === 'windowsRegistry' &&
    (candidate.recordState === 'orphanedRegistration' || candidate.capability === 'viewOnly') &&
    sourcesOf(candidate).includes('windowsRegistry')
  )
}

/** Why a removal failed, as the detail panel explains it. */
export type RecordFailure = 'busy' | 'permission' | 'changed' | 'unsupported' | 'mayHaveChanged' | 'failed'

/** Sorts a removal's failure into what the user can do about it; a cancellation is no failure. */
export function recordFailureOf(failure: unknown): RecordFailure | 'cancelled' {
  const error = acceptCommandError(failure)
  switch (error?.code) {
    case 'operationCancelled':
      return 'cancelled'
    case 'operationBusy':
      return 'busy'
    case 'permissionDenied':
      return 'permission'
    case 'invalidInput':
      return 'unsupported'
  }
  if (error?.details.reason === 'itemChanged') return 'changed'
  // A helper that was started and gave no answer may have removed the entry after all.
  if (error?.details.mutationState === 'mayHaveChanged') return 'mayHaveChanged'
  return 'failed'
}
