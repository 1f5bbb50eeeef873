import type { Language } from './languages'

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const

/** Formats a byte count for display; memory figures use the same base. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B'
  let unit = 0
  let value = bytes
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2
  return `${value.toFixed(digits)} ${UNITS[unit]}`
}

const MISSING_TIME = '—'

/** Date and 24-hour time in the interface language; accepts epoch milliseconds, ISO text or a Date. */
export function formatDateTime(value: number | string | Date | null | undefined, language: Language): string {
  if (value === null || value === undefined || value === '') return MISSING_TIME
  const date = value instanceof Date ? value : new Date(value)
  if (Number.isNaN(date.getTime())) return MISSING_TIME
  const text = new Intl.DateTimeFormat(language, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(date)
  return text.replace(/,\s*/g, ' ')
}

/** A duration in seconds with at most one decimal, written the interface language's way. */
export function formatSeconds(ms: number, language: Language): string {
  const seconds = Number.isFinite(ms) && ms > 0 ? ms / 1000 : 0
  return new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(seconds)
}

/** A running time as a clock reading, "m:ss" below an hour and "h:mm:ss" from then on. */
export function formatElapsed(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0
  const hours = Math.floor(total / 3600)
  const minutes = Math.floor((total % 3600) / 60)
  const seconds = String(total % 60).padStart(2, '0')
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`
}
