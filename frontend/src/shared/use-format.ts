import { useI18n } from 'vue-i18n'
import { formatDateTime, formatSeconds, formatSize } from './format'
import { resolveLanguage } from './languages'

/** Size and time display bound to the interface language, for components. */
export function useFormat() {
  const { locale } = useI18n()
  return {
    size: formatSize,
    dateTime: (value: number | string | Date | null | undefined) => formatDateTime(value, resolveLanguage(locale.value)),
    seconds: (ms: number) => formatSeconds(ms, resolveLanguage(locale.value)),
  }
}
