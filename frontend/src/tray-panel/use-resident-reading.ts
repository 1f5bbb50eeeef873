// The monitor's reading as the tray panel holds it: the newest readable one, whether the last
// attempt to read it failed, and the one-minute trend of each card drawn from its histories.
import { computed, ref } from 'vue'
import { call, type ResidentReading } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { newerReading, readableReading } from './memory-release'
import { Trend } from './trend'

export type TrendMetric = 'cpu' | 'memory' | 'disk' | 'network'
export type TrendPaths = Record<TrendMetric, { primary: string; secondary: string | null }>
export const TREND_WIDTH = 120
export const TREND_HEIGHT = 28

const logger = createLogger('monitoring')

export function useResidentReading() {
  const reading = ref<ResidentReading | null>(null)
  const failed = ref(false)
  const trends = { cpu: new Trend(), memory: new Trend(), disk: new Trend(), network: new Trend() }
  const trendPaths = ref<TrendPaths | null>(null)
  const memory = computed(() => reading.value?.memory.value?.memory ?? null)
  const applications = computed(() => reading.value?.memory.value?.processes?.applications ?? null)

  function followTrends(r: ResidentReading) {
    trends.cpu.update(r.cpuHistory, r.observedAtMs)
    trends.memory.update(r.memoryHistory, r.observedAtMs)
    trends.disk.update(r.diskIoHistory, r.observedAtMs)
    trends.network.update(r.networkHistory, r.observedAtMs)
    const draw = (trend: Trend) => trend.paths(TREND_WIDTH, TREND_HEIGHT, r.observedAtMs)
    trendPaths.value = { cpu: draw(trends.cpu), memory: draw(trends.memory), disk: draw(trends.disk), network: draw(trends.network) }
  }

  /** Takes a reading from the monitor: an unreadable one is an error, an older one is ignored. */
  function accept(received: ResidentReading) {
    if (!readableReading(received)) {
      logger.warn('monitoring_reading_refused', { schemaVersion: received.schemaVersion })
      failed.value = true
      return
    }
    if (!newerReading(reading.value, received)) return
    reading.value = received
    followTrends(received)
    failed.value = false
  }

  async function loadReading() {
    try {
      accept(await call('monitoring_get_reading'))
    } catch (error) {
      logger.warn('monitoring_reading_failed', { error: String(error) })
      failed.value = true
    }
  }

  async function refresh() {
    try {
      await call('monitoring_refresh')
    } catch {
      // the reading below says whether the monitor answers
    }
    await loadReading()
  }

  return { reading, failed, trendPaths, memory, applications, accept, loadReading, refresh }
}
