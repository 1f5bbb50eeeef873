import { defineStore } from 'pinia'
import { reactive } from 'vue'
import type { FileIconItemKind, FileIconRequestInput } from '@/shared/contract'
import { FILE_ICON_BATCH_LIMIT, fetchFileIcons } from '../api/file-icons-api'

export interface IconItem {
  path: string
  kind: FileIconItemKind
}

const itemKey = (item: IconItem): string => `${item.kind}\u0000${item.path}`

/**
 * The icons of the items the views show, shared by every list: each item is asked for once, in
 * batches the back end accepts, and each icon image is kept once however many items use it.
 */
export const useFileIconStore = defineStore('file-icons', () => {
  const keyOfItem = reactive(new Map<string, string>())
  const urlOfKey = reactive(new Map<string, string>())
  const asked = new Set<string>()
  let queue: FileIconRequestInput[] = []
  let scheduled = false

  async function flush(): Promise<void> {
    scheduled = false
    while (queue.length > 0) {
      const batch = queue.slice(0, FILE_ICON_BATCH_LIMIT)
      queue = queue.slice(FILE_ICON_BATCH_LIMIT)
      try {
        const answer = await fetchFileIcons(batch)
        for (const asset of answer?.assets ?? []) urlOfKey.set(asset.iconKey, asset.dataUrl)
        for (const assignment of answer?.assignments ?? []) keyOfItem.set(itemKey(assignment), assignment.iconKey)
      } catch {
        // Icons are decoration: the list keeps its own symbols for these items.
      }
    }
  }

  /** Asks for the icons of items not asked for yet; the calls go out together after this tick. */
  function want(items: readonly IconItem[]): void {
    for (const item of items) {
      const key = itemKey(item)
      if (asked.has(key)) continue
      asked.add(key)
      queue.push({ path: item.path, kind: item.kind, mode: 'automatic' })
    }
    if (queue.length > 0 && !scheduled) {
      scheduled = true
      queueMicrotask(() => void flush())
    }
  }

  /** The icon's data URL once it has come; undefined before, or when the item has none. */
  function iconFor(item: IconItem): string | undefined {
    const key = keyOfItem.get(itemKey(item))
    return key === undefined ? undefined : urlOfKey.get(key)
  }

  return { want, iconFor }
})
