/** The one-minute trend line of a resource card: points held by sample time, and a vertical scale that rises at once and falls slowly. */

export interface HistoryPoint {
  sampledAtMs: number
  primary: number
  secondary: number | null
}

export const TREND_WINDOW_MS = 60_000
export const TREND_MAX_POINTS = 128
const CEILING_HOLD_MS = 30_000
const CEILING_EASE_MS = 600
const TIME_JUMP_MS = 5_000

/** The next power of two at or above `value`, at least 1. */
export function ceilingFor(value: number): number {
  let ceiling = 1
  while (ceiling < value && ceiling < Number.MAX_SAFE_INTEGER) ceiling *= 2
  return ceiling
}

const smoothstep = (x: number) => {
  const t = Math.min(1, Math.max(0, x))
  return t * t * (3 - 2 * t)
}

export class Trend {
  private points: HistoryPoint[] = []
  private ceiling = 1
  private previousCeiling = 1
  private changedAt = Number.NEGATIVE_INFINITY

  /**
   * Takes the history of a new reading. Points are merged with those held by their sample time;
   * a reading older than the last one, or one whose clock jumped, starts the line afresh.
   */
  update(history: readonly HistoryPoint[], observedAtMs: number): void {
    const newest = this.points.at(-1)?.sampledAtMs
    const incomingNewest = history.at(-1)?.sampledAtMs
    if (newest !== undefined && incomingNewest !== undefined && (incomingNewest < newest || observedAtMs - newest > TIME_JUMP_MS + TREND_WINDOW_MS)) {
      this.points = []
    }
    const byTime = new Map(this.points.map((p) => [p.sampledAtMs, p]))
    for (const point of history) {
      if (Number.isFinite(point.sampledAtMs) && Number.isFinite(point.primary)) byTime.set(point.sampledAtMs, point)
    }
    const latest = Math.max(observedAtMs, ...byTime.keys())
    this.points = [...byTime.values()]
      .filter((p) => p.sampledAtMs >= latest - TREND_WINDOW_MS)
      .sort((a, b) => a.sampledAtMs - b.sampledAtMs)
      .slice(-TREND_MAX_POINTS)
    this.rescale(observedAtMs)
  }

  private rescale(nowMs: number): void {
    const largest = Math.max(0, ...this.points.map((p) => Math.max(p.primary, p.secondary ?? 0)))
    const wanted = ceilingFor(largest)
    const rises = wanted > this.ceiling
    const falls = wanted < this.ceiling && largest < this.ceiling / 4 && nowMs - this.changedAt >= CEILING_HOLD_MS
    if (rises || falls) {
      this.previousCeiling = this.shownCeiling(nowMs)
      this.ceiling = wanted
      this.changedAt = nowMs
    }
  }

  /** The ceiling the line is drawn against at `nowMs`, eased towards the latest change. */
  shownCeiling(nowMs: number): number {
    const eased = smoothstep((nowMs - this.changedAt) / CEILING_EASE_MS)
    return this.previousCeiling + (this.ceiling - this.previousCeiling) * eased
  }

  get targetCeiling(): number {
    return this.ceiling
  }

  /** SVG polyline points for the primary (and, where there is one, the secondary) series in a `width` × `height` box. */
  paths(width: number, height: number, nowMs: number): { primary: string; secondary: string | null } {
    if (this.points.length === 0) return { primary: '', secondary: null }
    const end = this.points.at(-1)!.sampledAtMs
    const start = end - TREND_WINDOW_MS
    const ceiling = this.shownCeiling(nowMs) || 1
    const x = (at: number) => (((at - start) / TREND_WINDOW_MS) * width).toFixed(1)
    const y = (value: number) => (height - (Math.min(value, ceiling) / ceiling) * height).toFixed(1)
    const primary = this.points.map((p) => `${x(p.sampledAtMs)},${y(p.primary)}`).join(' ')
    const withSecondary = this.points.filter((p) => p.secondary !== null)
    const secondary = withSecondary.length ? withSecondary.map((p) => `${x(p.sampledAtMs)},${y(p.secondary!)}`).join(' ') : null
    return { primary, secondary }
  }
}
