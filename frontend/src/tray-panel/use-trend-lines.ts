// The one-minute trend line of each card, moved on by the page's frames while the panel is shown.
import { onMounted, onUnmounted, ref } from 'vue'
import type { ResidentReading } from '@/shared/contract'
import { Trend } from './trend'

export type TrendMetric = 'cpu' | 'memory' | 'disk' | 'network'
export type TrendPaths = Record<TrendMetric, { primary: string; secondary: string | null; playheadMs: number | null }>
export const TREND_WIDTH = 120
export const TREND_HEIGHT = 28

// How often the monitor samples what each card draws (ms). The reading does not say; these follow
// the program's sampling periods (`SamplingTimings` in core/system_resources/sampling_loop.h: the
// processor, memory and network periods and the disk-activity period), and each line waits one
// period for its next point. Change them together.
export const SAMPLING_INTERVAL_MS: Readonly<Record<TrendMetric, number>> = {
  cpu: 1_000,
  memory: 3_000,
  disk: 2_000,
  network: 1_000,
}

const METRICS: readonly TrendMetric[] = ['cpu', 'memory', 'disk', 'network']
const historyOf = (reading: ResidentReading, metric: TrendMetric) =>
  metric === 'cpu'
    ? reading.cpuHistory
    : metric === 'memory'
      ? reading.memoryHistory
      : metric === 'disk'
        ? reading.diskIoHistory
        : reading.networkHistory

export function useTrendLines() {
  const trends = Object.fromEntries(METRICS.map((m) => [m, new Trend(SAMPLING_INTERVAL_MS[m])])) as Record<TrendMetric, Trend>
  const trendPaths = ref<TrendPaths | null>(null)
  let frame: number | null = null
  let mounted = false

  function draw(nowMs: number) {
    const paths = (trend: Trend) => ({ ...trend.paths(TREND_WIDTH, TREND_HEIGHT, nowMs), playheadMs: trend.playheadMs })
    trendPaths.value = Object.fromEntries(METRICS.map((m) => [m, paths(trends[m])])) as TrendPaths
  }

  function tick(nowMs: number) {
    frame = null
    draw(nowMs)
    animate()
  }

  // Frames only while the panel is shown and something is drawn; a hidden page gets none anyway.
  function animate() {
    if (mounted && frame === null && trendPaths.value !== null && document.visibilityState === 'visible') {
      frame = requestAnimationFrame(tick)
    }
  }

  function stop() {
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
  }

  function onVisibility() {
    if (document.visibilityState !== 'visible') {
      stop()
      return
    }
    for (const m of METRICS) trends[m].resume()
    animate()
  }

  /** Takes the histories of a newly accepted reading. */
  function follow(reading: ResidentReading) {
    const nowMs = performance.now()
    for (const m of METRICS) trends[m].update(historyOf(reading, m), reading.observedAtMs, nowMs)
    draw(nowMs)
    animate()
  }

  onMounted(() => {
    mounted = true
    document.addEventListener('visibilitychange', onVisibility)
    animate()
  })
  onUnmounted(() => {
    mounted = false
    document.removeEventListener('visibilitychange', onVisibility)
    stop()
  })

  return { trendPaths, follow }
}
