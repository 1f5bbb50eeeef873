// What several settings cards offer alike; a failure is shown through the shell's error display.
import { call } from '@/shared/contract'
import { openExternalUrl } from '@/shared/host'
import { useErrorStore } from '@/features/notifications/store/errors'

export async function openUrl(url: string): Promise<void> {
  try {
    await openExternalUrl(url)
  } catch (error) {
    useErrorStore().reportError(error)
  }
}

export async function openLogs(): Promise<void> {
  try {
    await call('open_application_log_directory')
  } catch (error) {
    useErrorStore().reportError(error)
  }
}
