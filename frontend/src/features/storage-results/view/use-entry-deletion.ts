// The way every storage view deletes listed entries: the entry the context menu was opened on,
// the entries waiting for the user's confirmation, the confirmation's wording, and the deletion
// once confirmed. The store does the deletion itself; the view only says what to call.
import { computed, ref, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { useNotificationStore } from '@/features/notifications/store/notifications'
import { formatSize } from '@/shared/format'
import type { DeletionOutcome } from '../store/deletion'
import { useDeletionNotice } from './use-deletion-notice'

export interface EntryDeletionOptions<E> {
  /** The size the confirmation gives for an entry. */
  size: (entry: E) => number
  /** The confirmation's detail for several entries, from their count and total size. */
  summary?: (count: number, bytes: number) => string
  /** Deletes what the user confirmed and tells how it went. */
  remove: (entries: readonly E[]) => Promise<void>
}

export function useEntryDeletion<E extends { path: string }>(options: EntryDeletionOptions<E>) {
  const menuEntry = ref() as Ref<E | undefined>
  const pending = ref([]) as Ref<readonly E[]>
  const confirmOpen = ref(false)
  const single = computed(() => pending.value.length === 1)
  const confirmDetail = computed(() => {
    const [first] = pending.value
    if (!first) return undefined
    if (single.value) return `${first.path} · ${formatSize(options.size(first))}`
    const bytes = pending.value.reduce((sum, entry) => sum + options.size(entry), 0)
    return options.summary?.(pending.value.length, bytes)
  })

  function askDelete(entries: readonly E[]): void {
    if (entries.length === 0) return
    pending.value = entries
    confirmOpen.value = true
  }

  /** Sends what waited for the confirmation, once: a second confirmation finds nothing waiting. */
  async function confirmDelete(): Promise<void> {
    const entries = pending.value
    pending.value = []
    if (entries.length > 0) await options.remove(entries)
  }

  return { menuEntry, pending, confirmOpen, single, confirmDetail, askDelete, confirmDelete }
}

/**
 * The deletion of a listed scan result's files (large files, duplicate copies): the confirmation
 * counts them in the section's words, and the outcome is told as a notification, or, when the
 * store dropped a result that no longer matched the excluded folders, as the section's notice of
 * a stale result.
 */
export function useListedDeletion<E extends { path: string }>(
  section: 'largeFiles' | 'duplicateFiles',
  options: {
    size: (entry: E) => number
    remove: (entries: readonly E[]) => Promise<DeletionOutcome | undefined>
    /** Whether the store still shows a result after the deletion. */
    hasResult: () => boolean
  },
) {
  const { t, n } = useI18n()
  const notes = useNotificationStore()
  const notifyDeletion = useDeletionNotice(section)
  return useEntryDeletion<E>({
    size: options.size,
    summary: (count, bytes) => t(`${section}.selectedSummary`, { count: n(count), size: formatSize(bytes) }),
    remove: async (entries) => {
      const outcome = await options.remove(entries)
      if (outcome) notifyDeletion(outcome)
      else if (!options.hasResult()) notes.notify('warning', t(`${section}.staleResult`))
    },
  })
}
