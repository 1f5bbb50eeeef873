import { defineStore } from 'pinia'
import { ref } from 'vue'
import { acceptCommandError, knownReason, type ErrorCode, type ErrorReason } from '@/shared/command-error'
import { createLogger } from '@/shared/logger'

const shellLog = createLogger('application-shell')

/** The one failure shown to the user; a newer one replaces it. */
export const useErrorStore = defineStore('errors', () => {
  const errorCode = ref<ErrorCode | undefined>(undefined)
  const errorReason = ref<ErrorReason | undefined>(undefined)
  /** Bumped on every new error, so a dismissal can tell whether it still refers to the shown one. */
  const errorSerial = ref(0)
  const hasError = ref(false)

  function reportError(failure: unknown): void {
    const commandError = acceptCommandError(failure)
    const code: ErrorCode = commandError?.code ?? 'operationFailed'
    errorCode.value = code
    errorReason.value = knownReason(commandError)
    errorSerial.value += 1
    hasError.value = true
    if (code === 'operationBusy') {
      shellLog.info('operation_deferred', { code, reason: errorReason.value })
      return
    }
    const diagnostic = commandError
      ? JSON.stringify(commandError)
      : failure instanceof Error
        ? failure.message
        : String(failure)
    shellLog.error('operation_failed', { code, diagnostic })
  }

  function clearError(serial?: number): void {
    if (serial !== undefined && serial !== errorSerial.value) return
    errorCode.value = undefined
    errorReason.value = undefined
    hasError.value = false
  }

  return { errorCode, errorReason, errorSerial, hasError, reportError, clearError }
})
