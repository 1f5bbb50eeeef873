import { call, type FileIconBatch, type FileIconRequestInput } from '@/shared/contract'

/** The back end answers at most this many requests per call. */
export const FILE_ICON_BATCH_LIMIT = 128

export function fetchFileIcons(requests: FileIconRequestInput[]): Promise<FileIconBatch> {
  return call('get_file_icons', { requests })
}
