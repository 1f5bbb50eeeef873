// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { AnalysisEntry } from './analysis-model'
import { layoutTreemap, squarify, worstRatio } from './treemap'

const entries = (sizes: number[]): AnalysisEntry[] =>
  sizes.map((bytes, i) => ({ name: `e${i}`, path: `/r/e${i}`, entryKey: null, bytes, fileCount: 1, isDirectory: i % 2 === 0, modifiedAtMs: null }))

const overlap = (a: { x: number; y: number; width: number; height: number }, b: typeof a) =>
  Math.max(0, Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x)) *
  Math.max(0, Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y))

describe('treemap layout', () => {
  it('fills the square exactly, each tile in proportion to its size and none overlapping', () => {
    const tiles = layoutTreemap(entries([500, 433, 300, 120, 90, 61, 40, 20]))
    const total = 500 + 433 + 300 + 120 + 90 + 61 + 40 + 20
    expect(tiles.reduce((s, t) => s + t.width * t.height, 0)).toBeCloseTo(10_000, 6)
    for (const tile of tiles) {
      expect(tile.width * tile.height).toBeCloseTo((tile.bytes / total) * 10_000, 6)
      expect(tile.x).toBeGreaterThanOrEqual(-1e-9)
      expect(tile.y).toBeGreaterThanOrEqual(-1e-9)
      expect(tile.x + tile.width).toBeLessThanOrEqual(100 + 1e-9)
      expect(tile.y + tile.height).toBeLessThanOrEqual(100 + 1e-9)
    }
    for (let i = 0; i < tiles.length; i++) {
      for (let j = i + 1; j < tiles.length; j++) expect(overlap(tiles[i]!, tiles[j]!)).toBeLessThan(1e-6)
    }
  })

  it('gathers entries under 0.75 % into one neutral tile and leaves out empty ones', () => {
    const tiles = layoutTreemap(entries([9000, 900, 70, 20, 10, 0]))
    expect(tiles.map((t) => [t.entry?.name ?? 'rest', t.count, t.color])).toEqual([
      ['e0', 1, 0],
      ['e1', 1, 1],
      ['rest', 3, -1],
    ])
    expect(tiles[2]!.bytes).toBe(100)
    // A single entry is never gathered, however small its share would be.
    expect(layoutTreemap(entries([1])).map((t) => t.entry?.name)).toEqual(['e0'])
    expect(layoutTreemap(entries([0, 0]))).toEqual([])
  })

  it('cycles five colours and marks tile sizes by area', () => {
    const tiles = layoutTreemap(entries([4000, 2000, 1000, 900, 600, 500, 220, 200]))
    expect(tiles.map((t) => t.color)).toEqual([0, 1, 2, 3, 4, 0, 1, 2])
    expect(tiles.map((t) => t.size)).toEqual(['prominent', 'prominent', 'regular', 'regular', 'compact', 'compact', 'tiny', 'tiny'])
    expect(tiles.map((t) => t.share)).toEqual([42, 21, 11, 10, 6, 5, 2, 2])
  })

  it('adds a tile to the row only while the row does not get worse', () => {
    // The classic example: areas 6,6,4,3,2,2,1 in a 6 × 4 rectangle give rows of 2, 2, 1 and 2 tiles.
    const rects = squarify([6, 6, 4, 3, 2, 2, 1], { x: 0, y: 0, width: 6, height: 4 })
    const columns = new Set(rects.slice(0, 2).map((r) => r.x))
    expect(columns).toEqual(new Set([0]))
    expect(rects[0]!.width).toBeCloseTo(3)
    expect(rects[2]!.y).toBeCloseTo(0)
    expect(rects[2]!.x).toBeCloseTo(3)
    expect(worstRatio([6, 6], 4)).toBeLessThan(worstRatio([6, 6, 4], 4))
  })
})
