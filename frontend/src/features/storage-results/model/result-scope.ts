import { normalizePath } from '@/features/storage-scope/model/scan-locations'

/** Whether two lists of folders are the same after normalisation, in the same order. */
export function sameFolders(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((p, i) => normalizePath(p) === normalizePath(b[i]!))
}
