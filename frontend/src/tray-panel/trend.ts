/**
 * The one-minute trend line of a resource card: points held by sample time, a playhead that
 * scrolls the line smoothly a little behind real time, and a vertical scale that rises at once
 * and falls slowly.
 *
 * Two clocks meet here. Sample and reading times are the monitor's wall-clock milliseconds; the
 * page's frames and the easing run on the page's own steady clock (`nowMs`, as the frame callback
 * gives it). The time base ties the two: the monitor's time that a given `nowMs` stands for.
 * Every method takes `nowMs` from its caller, so the line can be driven frame by frame.
 */

export interface HistoryPoint {
  sampledAtMs: number
  primary: number
  secondary: number | null
}

export const TREND_WINDOW_MS = 60_000
export const TREND_MAX_POINTS = 128
const CEILING_HOLD_MS = 30_000
const CEILING_EASE_MS = 600
// The playhead waits one sampling interval for the next point and this much more for its delivery,
// so the line's end reaches a point only once the point is normally there.
const PLAYHEAD_SLACK_MS = 250
// Catching up after a hold is a quicker scroll, never a jump.
const PLAYHEAD_MAX_RATE = 1.1
// A reading further than this from the running clock means a clock was changed or the machine slept.
const CLOCK_JUMP_MS = 5_000
// The steady clock and the wall clock drift apart; the time base is taken afresh this often.
const REBASE_AFTER_MS = 3_600_000

/** How long the newest point counts as fresh: memory is sampled every 3 s and gets longer. */
export function freshnessFor(intervalMs: number): number {
  return intervalMs === 3_000 ? 10_000 : 5_000
}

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

interface TimeBase {
  /** The monitor's time at `nowMs`. */
  readingMs: number
  nowMs: number
}

interface Sample {
  at: number
  value: number
}

const between = (a: Sample, b: Sample, at: number): Sample => ({
  at,
  value: b.at === a.at ? b.value : a.value + ((b.value - a.value) * (at - a.at)) / (b.at - a.at),
})

/** The samples from `start` to `end` (the held points, at most 128), with the line cut where it crosses either edge. */
function clipped(samples: readonly Sample[], start: number, end: number): Sample[] {
  const inside = samples.filter((s) => s.at >= start && s.at <= end)
  const before = samples.filter((s) => s.at < start).at(-1)
  const after = samples.find((s) => s.at > end)
  const line: Sample[] = []
  if (before) {
    const next = inside[0] ?? after
    if (next) line.push(between(before, next, start))
  }
  line.push(...inside)
  if (after) {
    const previous = inside.at(-1) ?? before
    if (previous) line.push(between(previous, after, end))
  }
  return line
}

export class Trend {
  private points: HistoryPoint[] = []
  private ceiling = 1
  private previousCeiling = 1
  private changedAt = Number.NEGATIVE_INFINITY
  private base: TimeBase | null = null
  private lastObservedMs: number | null = null
  private playhead: number | null = null
  private frameAt = 0
  private resyncing = false

  /** `intervalMs`: how often the monitor samples this card's metric. */
  constructor(private readonly intervalMs: number) {}

  /**
   * Takes the history of a reading observed at `observedAtMs`, arriving at `nowMs`. Points are
   * merged with those held by their sample time. A reading older than the last one, or one whose
   * time is more than 5 s off the running clock, starts the line afresh; after an hour the time
   * base is taken from the reading again, keeping the points.
   */
  update(history: readonly HistoryPoint[], observedAtMs: number, nowMs: number): void {
    const usable = history.filter((p) => Number.isFinite(p.sampledAtMs) && Number.isFinite(p.primary))
    const newestHeld = this.points.at(-1)?.sampledAtMs
    const newestGiven = usable.reduce<number | undefined>(
      (newest, p) => (newest === undefined || p.sampledAtMs > newest ? p.sampledAtMs : newest),
      undefined,
    )
    const older =
      (this.lastObservedMs !== null && observedAtMs < this.lastObservedMs) ||
      (newestHeld !== undefined && newestGiven !== undefined && newestGiven < newestHeld)
    const jumped = this.base !== null && Math.abs(observedAtMs - this.clockAt(nowMs)) > CLOCK_JUMP_MS
    if (this.base === null || older || jumped) {
      this.points = []
      this.playhead = null
      this.base = { readingMs: observedAtMs, nowMs }
    } else if (nowMs - this.base.nowMs >= REBASE_AFTER_MS) {
      this.base = { readingMs: observedAtMs, nowMs }
    }
    this.lastObservedMs = observedAtMs

    // The playhead first goes where the points held so far take it at `nowMs`.
    this.advance(nowMs)
    const byTime = new Map(this.points.map((p) => [p.sampledAtMs, p]))
    for (const point of usable) byTime.set(point.sampledAtMs, point)
    const merged = [...byTime.values()].sort((a, b) => a.sampledAtMs - b.sampledAtMs)
    if (this.playhead === null) {
      this.points = merged
      this.playhead = this.target(nowMs)
      this.frameAt = nowMs
    }
    // What the window can still show, the point that carries the line into its left edge, and
    // everything not yet reached.
    const start = this.playhead - TREND_WINDOW_MS
    const firstKept = Math.max(0, merged.filter((p) => p.sampledAtMs < start).length - 1)
    this.points = merged.slice(firstKept).slice(-TREND_MAX_POINTS)
    this.rescale(nowMs)
  }

  /** The monitor's time at `nowMs` on the running clock; NaN before the first reading. */
  clockAt(nowMs: number): number {
    return this.base ? this.base.readingMs + (nowMs - this.base.nowMs) : Number.NaN
  }

  /** Where the playhead heads: one interval and a little behind the clock, never past a stale last point. */
  private target(nowMs: number): number {
    const clock = this.clockAt(nowMs)
    const wanted = clock - this.intervalMs - PLAYHEAD_SLACK_MS
    const last = this.points.at(-1)
    return last && !this.fresh(last, clock) ? Math.min(wanted, last.sampledAtMs) : wanted
  }

  private fresh(point: HistoryPoint, clock: number): boolean {
    return clock - point.sampledAtMs <= freshnessFor(this.intervalMs)
  }

  /**
   * Moves the playhead to `nowMs`: towards its target at most 1.1 times as fast as the clock, and
   * never back. Answers the playhead's time (null before the first reading).
   */
  advance(nowMs: number): number | null {
    if (this.playhead === null) return null
    const elapsed = Math.max(0, nowMs - this.frameAt)
    this.frameAt = Math.max(this.frameAt, nowMs)
    const target = this.target(nowMs)
    let reach = this.playhead + elapsed * PLAYHEAD_MAX_RATE
    const last = this.points.at(-1)
    if (this.resyncing && last && this.fresh(last, this.clockAt(nowMs))) {
      // The line was not on screen: nothing to scroll smoothly from.
      reach = target
      this.resyncing = false
    }
    this.playhead = Math.max(this.playhead, Math.min(target, reach))
    return this.playhead
  }

  /**
   * The line was hidden: once a fresh point is there, the playhead goes straight to its target
   * instead of scrolling for ten times as long as it was away.
   */
  resume(): void {
    this.resyncing = true
  }

  get playheadMs(): number | null {
    return this.playhead
  }

  /** The sample times of the points held, oldest first. */
  get sampleTimes(): number[] {
    return this.points.map((p) => p.sampledAtMs)
  }

  private rescale(nowMs: number): void {
    // What the minute ending at the playhead shows, or will show once the playhead reaches it.
    const start = (this.playhead ?? Number.NEGATIVE_INFINITY) - TREND_WINDOW_MS
    const shown = this.points.filter((p) => p.sampledAtMs >= start)
    const largest = Math.max(0, ...shown.map((p) => Math.max(p.primary, p.secondary ?? 0)))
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

  /**
   * Advances the playhead to `nowMs` and answers the SVG polyline points of the primary (and,
   * where there is one, the secondary) series in a `width` × `height` box whose right edge is the
   * playhead and whose left edge is one minute before it.
   */
  paths(width: number, height: number, nowMs: number): { primary: string; secondary: string | null } {
    const end = this.advance(nowMs)
    if (end === null || this.points.length === 0) return { primary: '', secondary: null }
    const start = end - TREND_WINDOW_MS
    const ceiling = this.shownCeiling(nowMs) || 1
    const draw = (samples: Sample[]) =>
      clipped(samples, start, end)
        .map(({ at, value }) => {
          const x = ((at - start) / TREND_WINDOW_MS) * width
          const y = height - (Math.min(value, ceiling) / ceiling) * height
          return `${x.toFixed(1)},${y.toFixed(1)}`
        })
        .join(' ')
    const primary = draw(this.points.map((p) => ({ at: p.sampledAtMs, value: p.primary })))
    const withSecondary = this.points.flatMap((p) => (p.secondary === null ? [] : [{ at: p.sampledAtMs, value: p.secondary }]))
    const secondary = withSecondary.length ? draw(withSecondary) || null : null
    return { primary, secondary }
  }
}
