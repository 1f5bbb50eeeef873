// Squarified treemap of one folder's children in a 100 × 100 square (percent units), so the view
// can place tiles with percentages and never measure itself.
import type { AnalysisEntry } from './analysis-model'

export const REMAINDER_SHARE = 0.0075
export const CHART_COLORS = 5
const SIDE = 100

export type TileSize = 'prominent' | 'regular' | 'compact' | 'tiny'

export interface TreemapTile {
  /** The entry shown, or null for the tile that gathers the smaller items. */
  entry: AnalysisEntry | null
  /** How many entries the tile stands for (1, or the number gathered). */
  count: number
  bytes: number
  x: number
  y: number
  width: number
  height: number
  /** Chart colour 0 to 4 in turn; -1 for the gathered items. */
  color: number
  size: TileSize
  /** Share of the shown total, in whole percent. */
  share: number
}

interface Rect {
  x: number
  y: number
  width: number
  height: number
}

function tileSize(area: number): TileSize {
  if (area >= 1800) return 'prominent'
  if (area < 240) return 'tiny'
  if (area < 650) return 'compact'
  return 'regular'
}

/** The worst aspect ratio of a row of areas laid along a side of the given length. */
export function worstRatio(areas: readonly number[], side: number): number {
  if (areas.length === 0) return Infinity
  const sum = areas.reduce((a, b) => a + b, 0)
  const largest = Math.max(...areas)
  const smallest = Math.min(...areas)
  const s2 = side * side
  const sum2 = sum * sum
  return Math.max((s2 * largest) / sum2, sum2 / (s2 * smallest))
}

/** Lays out areas (largest first, summing to the rectangle's area) row by row. */
export function squarify(areas: readonly number[], bounds: Rect): Rect[] {
  const out: Rect[] = []
  let rect = { ...bounds }
  let start = 0
  while (start < areas.length) {
    const side = Math.min(rect.width, rect.height)
    let end = start + 1
    while (end < areas.length && worstRatio(areas.slice(start, end + 1), side) <= worstRatio(areas.slice(start, end), side)) {
      end += 1
    }
    const row = areas.slice(start, end)
    const rowSum = row.reduce((a, b) => a + b, 0)
    if (rect.width >= rect.height) {
      // A column along the left edge, as tall as the rectangle.
      const thickness = rect.height > 0 ? rowSum / rect.height : 0
      let y = rect.y
      for (const area of row) {
        const height = thickness > 0 ? area / thickness : 0
        out.push({ x: rect.x, y, width: thickness, height })
        y += height
      }
      rect = { x: rect.x + thickness, y: rect.y, width: Math.max(0, rect.width - thickness), height: rect.height }
    } else {
      const thickness = rect.width > 0 ? rowSum / rect.width : 0
      let x = rect.x
      for (const area of row) {
        const width = thickness > 0 ? area / thickness : 0
        out.push({ x, y: rect.y, width, height: thickness })
        x += width
      }
      rect = { x: rect.x, y: rect.y + thickness, width: rect.width, height: Math.max(0, rect.height - thickness) }
    }
    start = end
  }
  return out
}

/** Tiles for a folder's entries; empty entries have no tile. */
export function layoutTreemap(entries: readonly AnalysisEntry[]): TreemapTile[] {
  const sized = entries.filter((e) => e.bytes > 0).sort((a, b) => b.bytes - a.bytes)
  const total = sized.reduce((sum, e) => sum + e.bytes, 0)
  if (total <= 0) return []

  const gathered: AnalysisEntry[] = []
  while (sized.length > 1 && sized[sized.length - 1]!.bytes < total * REMAINDER_SHARE) {
    gathered.push(sized.pop()!)
  }
  const items: Array<{ entry: AnalysisEntry | null; count: number; bytes: number }> = sized.map((entry) => ({
    entry,
    count: 1,
    bytes: entry.bytes,
  }))
  if (gathered.length > 0) {
    items.push({ entry: null, count: gathered.length, bytes: gathered.reduce((sum, e) => sum + e.bytes, 0) })
  }
  items.sort((a, b) => b.bytes - a.bytes)

  const scale = (SIDE * SIDE) / total
  const rects = squarify(
    items.map((item) => item.bytes * scale),
    { x: 0, y: 0, width: SIDE, height: SIDE },
  )
  let color = 0
  return items.map((item, i) => {
    const rect = rects[i]!
    const area = item.bytes * scale
    return {
      ...item,
      ...rect,
      color: item.entry === null ? -1 : color++ % CHART_COLORS,
      size: tileSize(area),
      share: Math.round((item.bytes / total) * 100),
    }
  })
}
