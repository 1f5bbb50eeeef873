// What every part of the privacy view says and does alike: a source's name in the chosen
// language, and a store action whose failure goes to the shell's error display.
import { useI18n } from 'vue-i18n'
import { useErrorStore } from '@/features/notifications/store/errors'

export function usePrivacyLabels() {
  const { t, te } = useI18n()
  const errors = useErrorStore()

  // A source the program names itself (a system source) shows its name in the chosen language.
  function sourceLabel(sourceId: string, sourceName: string): string {
    const key = `privacy.sourceNames.${sourceId}`
    return te(key) ? t(key) : sourceName
  }

  async function guarded(work: () => Promise<void>): Promise<void> {
    try {
      await work()
    } catch (error) {
      errors.reportError(error)
    }
  }

  return { sourceLabel, guarded }
}
