import { useI18n } from 'vue-i18n'
import { DIRECTORY_FILTER_LIMIT } from '@/shared/scan-locations'
import { useAppStore } from '@/stores/app'
import { folderChoiceProblem } from '@/stores/storage-scope'

/** Shows why a folder choice was refused: unreachable or too many folders get their own notice. */
export function useFolderChoiceErrors(): (error: unknown) => void {
  const { t } = useI18n()
  const app = useAppStore()
  return (error) => {
    const problem = folderChoiceProblem(error)
    if (problem === 'unavailable') app.notify('warning', t('folderPicker.unavailable'))
    else if (problem === 'tooMany') {
      app.notify('warning', t('folderPicker.tooMany'), t('folderPicker.tooManyMessage', { count: DIRECTORY_FILTER_LIMIT }))
    } else app.reportError(error)
  }
}
