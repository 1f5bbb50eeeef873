import { useI18n } from 'vue-i18n'
import { formatSize } from '@/shared/format'
import type { HistoryRecord } from '../model/history-model'

/** The space a record released, or why it shows none. */
export function useReleasedText(): (record: HistoryRecord) => string {
  const { t } = useI18n()
  return (record) => {
    if (record.releasedBytes === null) return record.releasedBytesIsEstimate ? t('history.estimated') : t('history.notMeasured')
    return formatSize(record.releasedBytes)
  }
}
