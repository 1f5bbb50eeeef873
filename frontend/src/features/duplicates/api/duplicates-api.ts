import { call, EVENTS, listen, type ScanProgress } from '@/shared/contract'
import type { DuplicateFileGroupsEvent, FindDuplicateFilesArguments } from '@/shared/contract'
import { PAGE_LIMIT, type DuplicateFileEntry } from '../model/duplicates-model'

export const findDuplicateFiles = (request: FindDuplicateFilesArguments) => call('find_duplicate_files', request)
export const cancelDuplicateFiles = () => call('cancel_duplicate_files')
export const duplicateGroupPage = (scanId: number, offset: number) =>
  call('get_duplicate_file_groups', { scanId, offset, limit: PAGE_LIMIT })

/**
 * Each copy goes with what the result listed for it, so a copy changed since is skipped, and
 * with its key: two copies can be shown with one path text.
 */
export const deleteDuplicateFiles = (scanId: number, entries: readonly DuplicateFileEntry[]) =>
  call('delete_duplicate_files_permanently', {
    scanId,
    candidates: entries.map((e) => ({ path: e.path, expectedBytes: e.bytes, expectedModifiedAtMs: e.modifiedAtMs })),
    entryKeys: entries.map((e) => e.entryKey),
  })

export const openDuplicateFile = (scanId: number, entry: DuplicateFileEntry) =>
  call('open_duplicate_file_entry', { scanId, selectedPath: entry.path, entryKey: entry.entryKey })

/** Revealed like it is opened: the back end finds the copy in the scan by its key. */
export const revealDuplicateFile = (scanId: number, entry: DuplicateFileEntry) =>
  call('reveal_in_file_manager', { path: entry.path, entryKey: entry.entryKey, scanId, source: 'duplicateFiles' })

export const listenToProgress = (handler: (progress: ScanProgress) => void) =>
  listen(EVENTS.duplicateFilesProgress, (event) => handler(event.payload))
export const listenToGroups = (handler: (batch: DuplicateFileGroupsEvent) => void) =>
  listen(EVENTS.duplicateFilesGroups, (event) => handler(event.payload))
