export const ERROR_CODES = [
  'invalidInput',
  'operationBusy',
  'operationCancelled',
  'operationFailed',
  'permissionDenied',
  'persistenceFailed',
  'taskJoinFailed',
] as const
export type ErrorCode = (typeof ERROR_CODES)[number]

export const ERROR_REASONS = [
  'folderUnavailable',
  'folderSelectionLimitExceeded',
  'resourceBusy',
  'accessDeniedOrBusy',
  'itemChanged',
  'scanResourcesReleasing',
  'quickScanUnavailable',
  'analysisRootExcluded',
  'itemNotFound',
  'accessDenied',
  'openerUnavailable',
  'openerFailed',
  'pathNotFound',
  'notAFolder',
  'pathNotAbsolute',
  'mountedFileSystem',
  'protectedLocation',
  'windowsToolUnavailable',
  'windowsSettingsUnavailable',
  'customRootLinked',
  'customRootProtected',
  'customRootNotFolder',
  'analysisResultEnded',
  'recoveryKeyUnusable',
  'recoveryOriginalNotAllowed',
] as const
export type ErrorReason = (typeof ERROR_REASONS)[number]

export interface CommandError {
  code: ErrorCode
  retryable: boolean
  details: Record<string, string>
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Recognises a back-end command error; anything not exactly of that shape is a plain failure. */
export function acceptCommandError(value: unknown): CommandError | undefined {
  if (!isPlainObject(value)) return undefined
  const { code, retryable, details } = value
  if (typeof code !== 'string' || !(ERROR_CODES as readonly string[]).includes(code)) return undefined
  if (typeof retryable !== 'boolean') return undefined
  if (!isPlainObject(details) || !Object.values(details).every((v) => typeof v === 'string')) return undefined
  return { code: code as ErrorCode, retryable, details: details as Record<string, string> }
}

/** The reason a command error names, when it is one the interface has texts for. */
export function knownReason(error: CommandError | undefined): ErrorReason | undefined {
  const reason = error?.details.reason
  return reason !== undefined && (ERROR_REASONS as readonly string[]).includes(reason)
    ? (reason as ErrorReason)
    : undefined
}
