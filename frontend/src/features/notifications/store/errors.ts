import { defineStore } from 'pinia'
import { ref } from 'vue'
import { acceptCommandError, knownReason, type ErrorCode, type ErrorReason } from '@/shared/command-error'
import { NotSavedError, SETTINGS_DOCUMENT } from '@/shared/documents'
import { createLogger } from '@/shared/logger'

const shellLog = createLogger('application-shell')

/** The one failure shown to the user; a newer one replaces it. */
export const useErrorStore = defineStore('errors', () => {
  const errorCode = ref<ErrorCode | undefined>(undefined)
  const errorReason = ref<ErrorReason | undefined>(undefined)
  /** The shown failure is a change to the settings that did not reach the settings file. */
  const settingsNotSaved = ref(false)
  /** Bumped on every new error, so a dismissal can tell whether it still refers to the shown one. */
  const errorSerial = ref(0)
  const hasError = ref(false)
  /** The path the failed request named, when the user gave it: a reason about a path names it. */
  const errorPath = ref<string | undefined>(undefined)

  /** Shows `failure`; answers its serial, with which its reporter can take it back. */
  function reportError(failure: unknown, about: { path?: string } = {}): number {
    const commandError = acceptCommandError(failure)
    const notSaved = failure instanceof NotSavedError
    const code: ErrorCode = commandError?.code ?? (notSaved ? 'persistenceFailed' : 'operationFailed')
    errorCode.value = code
    errorReason.value = knownReason(commandError)
    settingsNotSaved.value = notSaved && failure.document === SETTINGS_DOCUMENT
    errorPath.value = about.path
    errorSerial.value += 1
    hasError.value = true
    if (code === 'operationBusy') {
      shellLog.info('operation_deferred', { code, reason: errorReason.value })
      return errorSerial.value
    }
    const diagnostic = commandError
      ? JSON.stringify(commandError)
      : failure instanceof Error
        ? failure.message
        : String(failure)
    shellLog.error('operation_failed', { code, diagnostic })
    return errorSerial.value
  }

  function clearError(serial?: number): void {
    if (serial !== undefined && serial !== errorSerial.value) return
    errorCode.value = undefined
    errorReason.value = undefined
    settingsNotSaved.value = false
    errorPath.value = undefined
    hasError.value = false
  }

  return { errorCode, errorReason, errorPath, settingsNotSaved, errorSerial, hasError, reportError, clearError }
})
