// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { TREND_MAX_POINTS, Trend, ceilingFor, type HistoryPoint } from './trend'

const point = (sampledAtMs: number, primary: number, secondary: number | null = null): HistoryPoint => ({ sampledAtMs, primary, secondary })

describe('the trend line of a card', () => {
  it('raises its ceiling at once and lowers it only after the values stayed low for 30 s', () => {
    expect([0, 0.5, 1, 3, 37, 64, 65].map(ceilingFor)).toEqual([1, 1, 1, 4, 64, 64, 128])
    const trend = new Trend()
    trend.update([point(1_000, 37)], 1_000)
    expect(trend.targetCeiling).toBe(64)
    // Low values at once after the rise: the ceiling holds.
    trend.update([point(2_000, 10)], 2_000)
    expect(trend.targetCeiling).toBe(64)
    // 37 has left the one-minute window, but only 30 s after the last change may the ceiling fall.
    trend.update([point(20_000, 10)], 20_000)
    expect(trend.targetCeiling).toBe(64)
    trend.update([point(62_000, 10)], 62_000)
    expect(trend.targetCeiling).toBe(16)
    // It eases over 600 ms rather than jumping.
    expect(trend.shownCeiling(62_000)).toBe(64)
    expect(trend.shownCeiling(62_300)).toBe(40)
    expect(trend.shownCeiling(63_000)).toBe(16)
  })

  it('merges points by sample time, keeps one minute and at most 128 points, and restarts when time goes back', () => {
    const trend = new Trend()
    const many = Array.from({ length: 300 }, (_, i) => point(100_000 + i * 100, i % 7))
    trend.update(many, 130_000)
    const drawn = trend.paths(100, 10, 200_000).primary.split(' ')
    expect(drawn).toHaveLength(TREND_MAX_POINTS)
    expect(drawn.at(-1)).toBe('100.0,' + (10 - ((299 % 7) / 8) * 10).toFixed(1))

    const again = new Trend()
    again.update([point(1_000, 1), point(2_000, 2)], 2_000)
    again.update([point(2_000, 2), point(3_000, 3, 1)], 3_000)
    const { primary, secondary } = again.paths(60, 4, 10_000)
    expect(primary.split(' ')).toHaveLength(3)
    expect(secondary).toBe('60.0,3.0')
    again.update([point(500, 1)], 500)
    expect(again.paths(60, 4, 10_000).primary.split(' ')).toHaveLength(1)
  })
})
