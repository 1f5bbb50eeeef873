import { call, EVENTS, listen, type LargeFileScanMode, type ScanProgress } from '@/shared/contract'
import type { LargeFileEntry } from '../model/large-files-model'

export interface ScanRequest {
  roots: string[]
  minimumBytes: number
  scanMode: LargeFileScanMode
  excludedPaths: string[]
}

export const findLargeFiles = (request: ScanRequest) => call('find_large_files', request)
export const filterLargeFiles = (scanId: number, minimumBytes: number) =>
  call('filter_large_files', { scanId, minimumBytes })
export const cancelLargeFiles = () => call('cancel_large_files')

/** Each file goes with the key it was listed under: two files can be shown with one path text. */
export const deleteLargeFiles = (scanId: number, entries: readonly LargeFileEntry[]) =>
  call('delete_files_permanently', {
    scanId,
    selectedPaths: entries.map((e) => e.path),
    entryKeys: entries.map((e) => e.entryKey),
  })

export const openLargeFile = (scanId: number, entry: LargeFileEntry) =>
  call('open_large_file_entry', { scanId, selectedPath: entry.path, entryKey: entry.entryKey })

/** Revealed like it is opened: the back end finds the file in the scan by its key. */
export const revealLargeFile = (scanId: number, entry: LargeFileEntry) =>
  call('reveal_in_file_manager', { path: entry.path, entryKey: entry.entryKey, scanId, source: 'largeFiles' })

export const listenToProgress = (handler: (progress: ScanProgress) => void) =>
  listen(EVENTS.largeFilesProgress, (event) => handler(event.payload))
