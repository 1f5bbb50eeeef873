import { writeNativeLog } from './host'

export type LogLevel = 'info' | 'warn' | 'error'

export type LogArea =
  | 'application-shell'
  | 'app-update'
  | 'application-uninstall'
  | 'analysis'
  | 'cleanup'
  | 'duplicate-files'
  | 'feedback'
  | 'folder-picker'
  | 'history'
  | 'large-files'
  | 'macos-permissions'
  | 'privacy'
  | 'settings'
  | 'startup'
  | 'storage-scan'
  | 'storage-scope'
  | 'system-maintenance'
  | 'system-optimization'
  | 'application-window'
  | 'monitoring'
  | 'ai'
  | 'rich_text'

const NATIVE_LEVEL: Record<LogLevel, number> = { error: 5, warn: 4, info: 3 }
const CONTEXT_LIMIT = 8192
const SENSITIVE_KEY = /password|passwd|secret|token|authorization|cookie|api[-_]?key|credential/i

function describeError(error: Error): Record<string, unknown> {
  return { name: error.name, message: error.message, stack: error.stack, cause: error.cause }
}

/**
 * Writes a log context as JSON without leaking secrets: sensitive keys are masked, big integers
 * become text, an object met a second time is not expanded again, and the result is bounded.
 */
export function serializeContext(context: unknown): string {
  let text: string
  try {
    const seen = new WeakSet<object>()
    const replacer = (key: string, value: unknown): unknown => {
      if (key !== '' && SENSITIVE_KEY.test(key)) return '[redacted]'
      if (typeof value === 'bigint') return value.toString()
      if (typeof value === 'object' && value !== null) {
        if (seen.has(value)) return '[circular]'
        seen.add(value)
        if (value instanceof Error) return describeError(value)
      }
      return value
    }
    text = JSON.stringify(context, replacer) ?? 'null'
  } catch {
    return '[context serialization failed]'
  }
  if (text.length <= CONTEXT_LIMIT) return text
  let end = CONTEXT_LIMIT
  const last = text.charCodeAt(end - 1)
  if (last >= 0xd800 && last <= 0xdbff) end -= 1
  return `${text.slice(0, end)}…[truncated]`
}

export function formatLogLine(area: LogArea, event: string, context?: unknown): string {
  const base = `[${area}] ${event}`
  return context === undefined ? base : `${base} context=${serializeContext(context)}`
}

export interface Logger {
  info(event: string, context?: unknown): void
  warn(event: string, context?: unknown): void
  error(event: string, context?: unknown): void
}

function write(level: LogLevel, line: string): void {
  console[level](line)
  writeNativeLog(NATIVE_LEVEL[level], line).catch(() => {
    console.warn('[frontend-logging] native_log_failed')
  })
}

export function createLogger(area: LogArea): Logger {
  return {
    info: (event, context) => write('info', formatLogLine(area, event, context)),
    warn: (event, context) => write('warn', formatLogLine(area, event, context)),
    error: (event, context) => write('error', formatLogLine(area, event, context)),
  }
}
