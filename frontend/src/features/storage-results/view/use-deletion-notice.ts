import { useI18n } from 'vue-i18n'
import { useNotificationStore } from '@/features/notifications/store/notifications'
import { formatSize } from '@/shared/format'
import type { DeletionOutcome } from '../store/deletion'

/**
 * The notification after a permanent deletion, worded by the view's label section: its
 * `deleteComplete`, `deleteWarnings` and `deleteSummary` ({count}, {size}, {failed}); and a warning
 * of its own when the deletion could not be written to the history.
 */
export function useDeletionNotice(section: 'largeFiles' | 'duplicateFiles'): (outcome: DeletionOutcome) => void {
  const { t, n } = useI18n()
  const notes = useNotificationStore()
  return (outcome) => {
    const message = t(`${section}.deleteSummary`, {
      count: n(outcome.removedCount),
      size: formatSize(outcome.releasedBytes),
      failed: n(outcome.failedCount),
    }, outcome.removedCount)
    if (outcome.failedCount > 0) notes.notify('warning', t(`${section}.deleteWarnings`), message)
    else notes.notify('success', t(`${section}.deleteComplete`), message)
    if (!outcome.historySaved) notes.notify('warning', t('history.runNotSaved'))
  }
}
