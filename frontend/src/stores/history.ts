import { defineStore } from 'pinia'
import { ref } from 'vue'
import { call } from '@/shared/contract'

export const useHistoryStore = defineStore('history', () => {
  const records = ref<unknown[]>([])
  const busy = ref(false)
  let loaded: Promise<void> | undefined

  async function refresh(): Promise<void> {
    busy.value = true
    try {
      const result = await call('list_history')
      records.value = Array.isArray(result) ? result : []
    } finally {
      busy.value = false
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

  return { records, busy, refresh, ensureLoaded }
})
