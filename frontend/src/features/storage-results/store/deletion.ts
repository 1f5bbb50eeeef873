// What the large-file and duplicate views do around a permanent deletion of listed files: the
// check that the shown result still matches the excluded folders, and the follow-up afterwards.
import type { Ref } from 'vue'
import type { PermanentDeleteResult } from '@/shared/contract'
import type { Logger } from '@/shared/logger'
import { useHistoryStore } from '@/features/history/store/history'
import { useErrorStore } from '@/features/notifications/store/errors'
import type { ScanScope } from '@/features/storage-scope/model/scan-exclusions'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import { sameFolders } from '../model/result-scope'

/** What a finished deletion did, for the view's notification. */
export interface DeletionOutcome {
  removedCount: number
  failedCount: number
  releasedBytes: number
  /** False when the deletion's record could not be written to the history. */
  historySaved: boolean
}

/**
 * Whether a result made with `used` as its excluded folders may still be acted on. The stored
 * exclusions are read again first: a result listing files the user has since excluded must not
 * lead to their deletion.
 */
export async function resultExclusionsCurrent(
  scope: ScanScope,
  used: readonly string[],
  log: Logger,
  operation: string,
): Promise<boolean> {
  const storage = useStorageScopeStore()
  await storage.loadExclusions()
  if (sameFolders(used, storage.excludedPaths(scope))) return true
  log.info('stale_scan_result_ignored', { operation })
  return false
}

/** Reloads the history and the system disk after a deletion and logs what failed. */
export function followUpDeletion(answer: PermanentDeleteResult, log: Logger): DeletionOutcome {
  useHistoryStore().reloadSilently()
  useStorageScopeStore()
    .refreshSystemDisk()
    .catch((error: unknown) => log.warn('system_disk_refresh_failed', { error }))
  if (answer.failed.length > 0) {
    log.warn('delete_completed_with_failures', {
      removedCount: answer.removedPaths.length,
      failedCount: answer.failed.length,
    })
  }
  return {
    removedCount: answer.removedPaths.length,
    failedCount: answer.failed.length,
    releasedBytes: answer.releasedBytes,
    historySaved: answer.historySaved,
  }
}

/**
 * A permanent deletion on its way. The back end reports nothing until the whole batch is done,
 * so the page shows what was sent and how long it has been running.
 */
export interface RunningDeletion {
  count: number
  bytes: number
  startedAtMs: number
}

export function runningDeletion(entries: readonly { bytes: number }[]): RunningDeletion {
  return { count: entries.length, bytes: entries.reduce((sum, e) => sum + e.bytes, 0), startedAtMs: Date.now() }
}

/** What a listed deletion needs of its store: where it shows the deletion, and its scan's calls. */
export interface ListedDeletion {
  deleting: Ref<boolean>
  deletion: Ref<RunningDeletion | undefined>
  scope: ScanScope
  /** The excluded folders the shown result was made with. */
  exclusions: () => readonly string[]
  log: Logger
  /** The command, for the log. */
  operation: string
  /** Drops a result that no longer matches the excluded folders. */
  drop: () => void
}

/**
 * Deletes files of a shown result for good, shown as running until the answer is in, and hands
 * the answer to `apply` to take the deleted files off the result. A result made with other
 * excluded folders than the current ones is dropped instead, and nothing is deleted: what it
 * lists may be files the user has since excluded.
 */
export async function deleteListed(
  of: ListedDeletion,
  entries: readonly { bytes: number }[],
  send: () => Promise<PermanentDeleteResult>,
  apply: (answer: PermanentDeleteResult) => void,
): Promise<DeletionOutcome | undefined> {
  of.deleting.value = true
  of.deletion.value = runningDeletion(entries)
  try {
    if (!(await resultExclusionsCurrent(of.scope, of.exclusions(), of.log, of.operation))) {
      of.drop()
      return undefined
    }
    const answer = await send()
    apply(answer)
    return followUpDeletion(answer, of.log)
  } catch (error) {
    of.log.error('operation_failed', { operation: of.operation, error })
    useErrorStore().reportError(error)
    return undefined
  } finally {
    of.deleting.value = false
    of.deletion.value = undefined
  }
}
