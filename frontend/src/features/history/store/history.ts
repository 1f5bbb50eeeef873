import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { call } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { parseRecords, type HistoryRecord } from '@/features/history/model/history-model'

const log = createLogger('history')

export const useHistoryStore = defineStore('history', () => {
  const records = shallowRef<HistoryRecord[]>([])
  const busy = ref(false)
  const clearing = ref(false)
  let loaded: Promise<void> | undefined
  let requestNumber = 0

  async function refresh(): Promise<void> {
    const number = ++requestNumber
    busy.value = true
    try {
      const result = await call('list_history')
      // A list asked for later (or a clearing) wins over one that answers late.
      if (number === requestNumber) records.value = parseRecords(result)
    } finally {
      if (number === requestNumber) busy.value = false
    }
  }

  /** Loads the list the first time the view is shown; a failed load is tried again next time. */
  function ensureLoaded(): Promise<void> {
    loaded ??= refresh().catch((error: unknown) => {
      loaded = undefined
      throw error
    })
    return loaded
  }

  /** Reloads after an operation saved history; a failure only goes to the log. */
  function reloadSilently(): void {
    refresh().catch((error: unknown) => log.warn('history_reload_failed', { error }))
  }

  async function clear(): Promise<void> {
    if (clearing.value) return
    clearing.value = true
    try {
      await call('clear_history')
      requestNumber += 1
      busy.value = false
      records.value = []
      log.info('history_cleared')
    } finally {
      clearing.value = false
    }
  }

  return { records, busy, clearing, refresh, ensureLoaded, reloadSilently, clear }
})
