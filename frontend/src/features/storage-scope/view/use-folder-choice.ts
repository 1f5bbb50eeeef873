import { useI18n } from 'vue-i18n'
import { DIRECTORY_FILTER_LIMIT } from '@/features/storage-scope/model/scan-locations'
import { useErrorStore } from '@/features/notifications/store/errors'
import { useNotificationStore } from '@/features/notifications/store/notifications'
import { folderChoiceProblem } from '@/features/storage-scope/store/storage-scope'

/** Shows why a folder choice was refused: unreachable or too many folders get their own notice. */
export function useFolderChoiceErrors(): (error: unknown) => void {
  const { t } = useI18n()
  const errors = useErrorStore()
  const notes = useNotificationStore()
  return (error) => {
    const problem = folderChoiceProblem(error)
    if (problem === 'unavailable') notes.notify('warning', t('folderPicker.unavailable'))
    else if (problem === 'tooMany') {
      notes.notify('warning', t('folderPicker.tooMany'), t('folderPicker.tooManyMessage', { count: DIRECTORY_FILTER_LIMIT }))
    } else errors.reportError(error)
  }
}
