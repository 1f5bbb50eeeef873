// The monitor's reading as the tray panel holds it: the newest readable one, whether the last
// attempt to read it failed, and the one-minute trend of each card drawn from its histories.
import { computed, ref } from 'vue'
import { call, type ResidentReading } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { newerReading, readableReading } from './memory-release'
import { useTrendLines } from './use-trend-lines'

const logger = createLogger('monitoring')

export function useResidentReading() {
  const reading = ref<ResidentReading | null>(null)
  const failed = ref(false)
  const { trendPaths, follow } = useTrendLines()
  const memory = computed(() => reading.value?.memory.value?.memory ?? null)
  const applications = computed(() => reading.value?.memory.value?.processes?.applications ?? null)

  /** Takes a reading from the monitor: an unreadable one is an error, an older one is ignored. */
  function accept(received: ResidentReading) {
    if (!readableReading(received)) {
      logger.warn('monitoring_reading_refused', { schemaVersion: received.schemaVersion })
      failed.value = true
      return
    }
    if (!newerReading(reading.value, received)) return
    reading.value = received
    follow(received)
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
