// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { TREND_MAX_POINTS, Trend, ceilingFor, type HistoryPoint } from './trend'

const point = (sampledAtMs: number, primary: number, secondary: number | null = null): HistoryPoint => ({ sampledAtMs, primary, secondary })

// The monitor's wall clock and the page's steady clock start far apart, as they do in the program.
const W = 1_765_000_000_000

/** A line of the given sampling interval that took one point, observed at W, at steady time 0. */
function started(intervalMs: number): Trend {
  const trend = new Trend(intervalMs)
  trend.update([point(W, 1)], W, 0)
  return trend
}

describe('the trend line of a card', () => {
  it('raises its ceiling at once and lowers it only after the values stayed low for 30 s', () => {
    expect([0, 0.5, 1, 3, 37, 64, 65].map(ceilingFor)).toEqual([1, 1, 1, 4, 64, 64, 128])
    const trend = new Trend(1_000)
    trend.update([point(1_000, 37)], 1_000, 1_000)
    expect(trend.targetCeiling).toBe(64)
    // Low values from then on, one a second: the ceiling holds at once after the rise, and 30 s
    // later as long as 37 is still drawn (the minute ending at the playhead, 1,250 ms behind).
    const ceilings = new Map<number, number>()
    for (let at = 2_000; at <= 63_000; at += 1_000) {
      trend.update([point(at, 10)], at, at)
      ceilings.set(at, trend.targetCeiling)
    }
    expect([2_000, 20_000, 62_000, 63_000].map((at) => ceilings.get(at))).toEqual([64, 64, 64, 16])
    // It eases over 600 ms rather than jumping.
    expect(trend.shownCeiling(63_000)).toBe(64)
    expect(trend.shownCeiling(63_300)).toBe(40)
    expect(trend.shownCeiling(64_000)).toBe(16)
  })

  it('merges points by sample time, keeps one minute and at most 128 points, and restarts when time goes back', () => {
    const trend = new Trend(1_000)
    const many = Array.from({ length: 300 }, (_, i) => point(100_000 + i * 100, i % 7))
    trend.update(many, 130_000, 130_000)
    // By then the last point is stale: the playhead stopped on it, at the right edge.
    const drawn = trend.paths(100, 10, 200_000).primary.split(' ')
    expect(drawn).toHaveLength(TREND_MAX_POINTS)
    expect(drawn.at(-1)).toBe('100.0,' + (10 - ((299 % 7) / 8) * 10).toFixed(1))

    const again = new Trend(1_000)
    again.update([point(1_000, 1), point(2_000, 2)], 2_000, 2_000)
    again.update([point(2_000, 2), point(3_000, 3, 1)], 3_000, 3_000)
    const { primary, secondary } = again.paths(60, 4, 10_000)
    expect(primary.split(' ')).toHaveLength(3)
    expect(secondary).toBe('60.0,3.0')
    again.update([point(500, 1)], 500, 10_000)
    expect(again.sampleTimes).toEqual([500])
  })

  it('draws the minute that ends at the playhead, cutting the line at both edges', () => {
    const trend = new Trend(1_000)
    // One point a second for 70 s, each value the seconds since the first.
    const history = Array.from({ length: 71 }, (_, i) => point(W - 70_000 + i * 1_000, i))
    trend.update(history, W, -1_000)
    // 1 s later the ceiling (128) has settled and the playhead is 1,250 ms behind the clock.
    const drawn = trend.paths(120, 10, 0).primary.split(' ')
    expect(trend.playheadMs).toBe(W - 250)
    // 60 whole points inside (W-60,000 … W-1,000), the newest (W) not yet reached, and one cut
    // at each edge: W-60,250 (value 9.75) and W-250 (value 69.75).
    expect(drawn).toHaveLength(62)
    expect(drawn[0]).toBe(`0.0,${(10 - (9.75 / 128) * 10).toFixed(1)}`)
    expect(drawn.at(-1)).toBe(`120.0,${(10 - (69.75 / 128) * 10).toFixed(1)}`)
  })

  it.each([
    { intervalMs: 1_000, trailMs: 1_250 },
    { intervalMs: 2_000, trailMs: 2_250 },
    { intervalMs: 3_000, trailMs: 3_250 },
  ])('trails the clock by the sampling interval of $intervalMs ms plus 250 ms', ({ intervalMs, trailMs }) => {
    const trend = started(intervalMs)
    expect(trend.playheadMs).toBe(W - trailMs)
    expect(trend.advance(400)).toBe(W + 400 - trailMs)
    expect(trend.advance(1_000)).toBe(W + 1_000 - trailMs)
  })

  it.each([
    { intervalMs: 3_000, freshMs: 10_000 },
    { intervalMs: 1_000, freshMs: 5_000 },
    { intervalMs: 2_000, freshMs: 5_000 },
  ])('with an interval of $intervalMs ms does not pass a last point older than $freshMs ms', ({ intervalMs, freshMs }) => {
    const fresh = started(intervalMs)
    expect(fresh.advance(freshMs)).toBe(W + freshMs - intervalMs - 250)
    // One millisecond later the last point is stale: a playhead behind it stops on it, one past it stays.
    expect(fresh.advance(freshMs + 1)).toBe(W + freshMs - intervalMs - 250)
    expect(fresh.advance(freshMs + 30_000)).toBe(W + freshMs - intervalMs - 250)
    const stale = started(intervalMs)
    expect(stale.advance(freshMs + 1)).toBe(W)
    expect(stale.advance(freshMs + 30_000)).toBe(W)
  })

  it('catches up at most 1.1 times as fast as the clock once a stale point is followed by fresh ones', () => {
    const trend = started(1_000)
    expect(trend.advance(20_000)).toBe(W)
    trend.update([point(W + 20_000, 1)], W + 20_000, 20_000)
    const steps = [
      { nowMs: 20_000, playhead: W },
      { nowMs: 20_100, playhead: W + 110 },
      { nowMs: 20_116, playhead: W + 127.6 },
      { nowMs: 21_000, playhead: W + 1_100 },
    ]
    for (const { nowMs, playhead } of steps) expect(trend.advance(nowMs)).toBeCloseTo(playhead, 6)
  })

  it.each([
    {
      name: 'a frame stamped before the last one',
      act: (trend: Trend) => trend.advance(3_599_500),
    },
    {
      name: 'the hourly rebase that sets the clock 4 s back',
      act: (trend: Trend) => {
        trend.update([point(W + 3_596_000, 1)], W + 3_596_000, 3_600_000)
        return trend.advance(3_600_000)
      },
    },
  ])('never goes back: $name', ({ act }) => {
    const trend = started(1_000)
    trend.resume()
    // Readings come 4 s behind the running clock: the wall clock has fallen back over the hour.
    trend.update([point(W + 3_595_000, 1)], W + 3_595_000, 3_599_000)
    const before = trend.advance(3_600_000)!
    expect(before).toBe(W + 3_600_000 - 1_250)
    expect(act(trend)).toBe(before)
  })

  it.each([
    { name: 'a reading older than the last one', observedAtMs: W + 999, nowMs: 2_000, restarts: true },
    { name: 'a reading 5,001 ms ahead of the clock', observedAtMs: W + 2_000 + 5_001, nowMs: 2_000, restarts: true },
    { name: 'a reading 5,001 ms behind the clock', observedAtMs: W + 10_000 - 5_001, nowMs: 10_000, restarts: true },
    { name: 'a reading 5,000 ms ahead of the clock', observedAtMs: W + 2_000 + 5_000, nowMs: 2_000, restarts: false },
    { name: 'a reading 5,000 ms behind the clock', observedAtMs: W + 10_000 - 5_000, nowMs: 10_000, restarts: false },
  ])('after $name the time base restarts: $restarts', ({ observedAtMs, nowMs, restarts }) => {
    const trend = started(1_000)
    trend.update([point(W + 1_000, 2)], W + 1_000, 1_000)
    trend.update([point(observedAtMs, 3)], observedAtMs, nowMs)
    if (restarts) {
      expect(trend.sampleTimes).toEqual([observedAtMs])
      expect(trend.clockAt(nowMs)).toBe(observedAtMs)
      expect(trend.playheadMs).toBe(observedAtMs - 1_250)
    } else {
      expect(trend.sampleTimes).toEqual([W, W + 1_000, observedAtMs].sort((a, b) => a - b))
      expect(trend.clockAt(nowMs)).toBe(W + nowMs)
    }
  })

  it.each([
    { nowMs: 3_599_999, rebased: false },
    { nowMs: 3_600_000, rebased: true },
  ])('takes the time base afresh, keeping the points, an hour after it was set ($nowMs ms: $rebased)', ({ nowMs, rebased }) => {
    const trend = started(1_000)
    trend.update([point(W + 3_590_000, 1)], W + 3_590_000, 3_590_000)
    // The wall clock ran 3 s ahead of the steady one over the hour: within the 5 s a restart needs.
    const observedAtMs = W + nowMs + 3_000
    trend.update([point(observedAtMs, 2)], observedAtMs, nowMs)
    expect(trend.sampleTimes.slice(-2)).toEqual([W + 3_590_000, observedAtMs])
    expect(trend.clockAt(nowMs)).toBe(rebased ? observedAtMs : W + nowMs)
  })

  it.each([
    { resumed: true, playhead: W + 60_016 - 1_250 },
    { resumed: false, playhead: W + 1.1 * 16 },
  ])('after the line was hidden goes straight to its target once a fresh point is there: $resumed', ({ resumed, playhead }) => {
    const trend = started(1_000)
    if (resumed) trend.resume()
    // No fresh point yet: it still stops on the stale one.
    expect(trend.advance(60_000)).toBe(W)
    trend.update([point(W + 60_000, 1)], W + 60_000, 60_000)
    expect(trend.advance(60_016)).toBeCloseTo(playhead, 6)
  })
})
