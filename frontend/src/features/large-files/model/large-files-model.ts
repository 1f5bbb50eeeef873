import type { LargeFileEntry, LargeFileScanResult, PermanentDeleteResult } from '@/shared/contract'
import { inCategory, type FileCategory } from '@/features/storage-results/model/file-categories'

export type { LargeFileEntry, LargeFileScanResult }

export type SortKey = 'name' | 'bytes' | 'modifiedAtMs'
export type SortDirection = 'ascending' | 'descending'

/** Rows shown at first and added by each "Show more". */
export const PAGE_SIZE = 80

const naturalOrder = new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' })

/**
 * The rows in the chosen order. Files without a modification time come last either way; ties fall
 * back to the path so the order never depends on the answer's order.
 */
export function sortLargeFiles(
  entries: readonly LargeFileEntry[],
  key: SortKey,
  direction: SortDirection,
): LargeFileEntry[] {
  const sign = direction === 'ascending' ? 1 : -1
  const compare = (a: LargeFileEntry, b: LargeFileEntry): number => {
    if (key === 'modifiedAtMs') {
      if (a.modifiedAtMs === null || b.modifiedAtMs === null) {
        if (a.modifiedAtMs !== b.modifiedAtMs) return a.modifiedAtMs === null ? 1 : -1
      } else if (a.modifiedAtMs !== b.modifiedAtMs) return sign * (a.modifiedAtMs - b.modifiedAtMs)
    } else if (key === 'bytes') {
      if (a.bytes !== b.bytes) return sign * (a.bytes - b.bytes)
    } else {
      const byName = naturalOrder.compare(a.name, b.name)
      if (byName !== 0) return sign * byName
    }
    return naturalOrder.compare(a.path, b.path) || (a.entryKey < b.entryKey ? -1 : a.entryKey > b.entryKey ? 1 : 0)
  }
  return [...entries].sort(compare)
}

export function filterByCategory(entries: readonly LargeFileEntry[], category: FileCategory): LargeFileEntry[] {
  return category === 'all' ? [...entries] : entries.filter((e) => inCategory(e.path, category))
}

/**
 * The result after a deletion: the removed files leave the list (by their keys, since two files
 * can be shown with one path text), and the totals fall by what the back end says it removed.
 */
export function resultAfterDeletion(result: LargeFileScanResult, deletion: PermanentDeleteResult): LargeFileScanResult {
  const removed = new Set(deletion.removedKeys)
  const entries = result.entries.filter((e) => !removed.has(e.entryKey))
  const removedCount = deletion.removedKeys.length
  const totalCount = Math.max(0, result.totalCount - removedCount)
  return {
    ...result,
    entries,
    totalBytes: Math.max(0, result.totalBytes - deletion.releasedBytes),
    totalCount,
    returnedCount: entries.length,
    truncated: entries.length < totalCount,
  }
}

/** The selected keys that still name a listed file. */
export function selectionWithin(selection: ReadonlySet<string>, result: LargeFileScanResult | undefined): Set<string> {
  if (!result) return new Set()
  const listed = new Set(result.entries.map((e) => e.entryKey))
  return new Set([...selection].filter((key) => listed.has(key)))
}
