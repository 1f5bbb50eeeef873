// What the monitor's pages decide about memory release on their own: which copy of the
// preferences is newer, how a release result reads, and the summary of automatic release.
import type { ExcludedApplication, MemoryReleaseResult, ReleasePreferences, ResidentReading } from '@/shared/contract'

export const INTERVALS = [3, 5, 15, 30, 60, 120] as const
export const THRESHOLDS = [0, 70, 80, 90] as const

/** A received copy replaces the held one unless its revision is lower. */
export function newerPreferences(held: ReleasePreferences | null, received: ReleasePreferences): boolean {
  return !held || received.revision >= held.revision
}

/** A reading replaces the held one unless its revision is lower. */
export function newerReading(held: ResidentReading | null, received: ResidentReading): boolean {
  return !held || received.revision >= held.revision
}

/** The readings this page understands; anything else is shown as an error. */
export function readableReading(reading: ResidentReading): boolean {
  return reading.schemaVersion === 3 && (reading.memory.value === null || reading.memory.value.schemaVersion === 1)
}

/** Paths of one program file, as the user sees them: compared without regard to case. */
export function samePath(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase()
}

/** The most applications one list may exclude; the monitor refuses to save a longer list. */
export const MAX_EXCLUSIONS = 200

/**
 * The picked candidates that join the list, in the candidates' order: each program file once,
 * none already excluded; null when they would take the list past MAX_EXCLUSIONS.
 */
export function exclusionsToAdd(
  excluded: readonly ExcludedApplication[],
  candidates: readonly ExcludedApplication[],
  picked: ReadonlySet<string>,
): ExcludedApplication[] | null {
  const adding: ExcludedApplication[] = []
  for (const entry of candidates) {
    if (!picked.has(entry.path)) continue
    if ([...excluded, ...adding].some((held) => samePath(held.path, entry.path))) continue
    adding.push({ ...entry })
  }
  return excluded.length + adding.length > MAX_EXCLUSIONS ? null : adding
}

/** The decrease as a share of total memory, cut (not rounded) to one decimal and capped at 100. */
export function decreasePercentText(reductionBytes: number, totalBytes: number): string {
  if (totalBytes <= 0) return '0'
  const percent = Math.min((reductionBytes / totalBytes) * 100, 100)
  if (percent < 0.1) return '<0.1'
  return (Math.floor(percent * 10 + 1e-9) / 10).toFixed(1).replace(/\.0$/, '')
}

export interface ReleaseText {
  /** Label key and arguments of the full message. */
  message: [string, Record<string, unknown>?]
  /** Label key and arguments of the button while the result is shown. */
  button: [string, Record<string, unknown>?]
}

/** How a release result reads; a result of another schema version counts as failed. */
export function releaseText(
  result: MemoryReleaseResult | null,
  totalBytes: number,
  size: (bytes: number) => string,
): ReleaseText {
  const status = result && result.schemaVersion === 1 ? result.status : 'failed'
  switch (status) {
    case 'completed': {
      const reduction = result?.observedReductionBytes
      if (reduction === null || reduction === undefined)
        return { message: ['monitoring.releaseUnmeasured'], button: ['monitoring.buttonDone'] }
      if (reduction === 0) return { message: ['monitoring.releaseNoChange'], button: ['monitoring.buttonNoChange'] }
      return {
        message: ['monitoring.releaseReduced', { size: size(reduction) }],
        button: ['monitoring.buttonDown', { percent: decreasePercentText(reduction, totalBytes) }],
      }
    }
    case 'cancelled':
      return { message: ['monitoring.releaseCancelled'], button: ['monitoring.buttonCancelled'] }
    case 'unsupported':
      return { message: ['monitoring.releaseUnsupported'], button: ['monitoring.buttonUnavailable'] }
    case 'busy':
      return { message: ['monitoring.releaseBusy'], button: ['monitoring.buttonBusy'] }
    default:
      return { message: ['monitoring.releaseFailed'], button: ['monitoring.buttonRetry'] }
  }
}

/** The parts of the automatic-release summary, as label keys with their arguments, to join with " · ". */
export function automaticSummary(preferences: ReleasePreferences): [string, Record<string, unknown>?][] {
  const parts: [string, Record<string, unknown>?][] = [
    preferences.thresholdPercent === 0
      ? ['monitoring.autoAlways', { minutes: preferences.intervalMinutes }]
      : ['monitoring.autoCheck', { minutes: preferences.intervalMinutes, percent: preferences.thresholdPercent }],
  ]
  if (preferences.skipForeground) parts.push(['monitoring.autoSkipForeground'])
  if (preferences.exclusions.length) parts.push(['monitoring.autoExcluded', { count: preferences.exclusions.length }])
  return parts
}
