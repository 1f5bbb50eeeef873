import { call } from '@/shared/contract'
import { parseDisk, type DiskInfo } from '../model/disks'

/** The disk holding the system; undefined when the answer names none. */
export async function fetchSystemDisk(): Promise<DiskInfo | undefined> {
  return parseDisk(await call('get_system_disk'))
}

export async function fetchDisks(): Promise<DiskInfo[]> {
  const list = await call('list_disks')
  return Array.isArray(list) ? list.flatMap((d) => parseDisk(d) ?? []) : []
}

/** Where the large-file finder looks while no folder is chosen: the user's home, the system disk for the superuser. */
export const fetchLargeFileDefaults = () => call('get_large_file_default_locations')
