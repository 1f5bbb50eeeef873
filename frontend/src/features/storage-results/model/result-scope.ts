import { normalizePath } from '@/features/storage-scope/model/scan-locations'

/** Whether two lists of folders are the same after normalisation, in the same order. */
export function sameFolders(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((p, i) => normalizePath(p) === normalizePath(b[i]!))
}

/** Whether two lists name the same folders after normalisation, in any order. */
export function sameFolderSet(a: readonly string[], b: readonly string[]): boolean {
  const left = new Set(a.map(normalizePath))
  const right = new Set(b.map(normalizePath))
  return left.size === right.size && [...left].every((p) => right.has(p))
}

/** A chosen location as a chip of the scan bar: `state` becomes its class, `icon` replaces the folder icon. */
export interface LocationChip {
  path: string
  state?: string
  icon?: string
}

/** One figure beside a result's total: `warning` colours it, `small` is for texts such as a date. */
export interface SummaryStat {
  label: string
  value: string
  tone?: 'warning' | 'small'
}
