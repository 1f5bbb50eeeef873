export interface DiskInfo {
  name: string
  mountPoint: string
  totalBytes: number
  availableBytes: number
  usedBytes: number
}

export function parseDisk(value: unknown): DiskInfo | undefined {
  if (typeof value !== 'object' || value === null) return undefined
  const d = value as Record<string, unknown>
  if (typeof d.mountPoint !== 'string') return undefined
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0)
  return {
    name: typeof d.name === 'string' ? d.name : d.mountPoint,
    mountPoint: d.mountPoint,
    totalBytes: n(d.totalBytes),
    availableBytes: n(d.availableBytes),
    usedBytes: n(d.usedBytes),
  }
}
