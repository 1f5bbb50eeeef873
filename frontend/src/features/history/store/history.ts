import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { call } from '@/shared/contract'
import { createLogger } from '@/shared/logger'
import { CUSTOM_PREFERENCES_KEY, namedCustomRules, type NamedCustomRule } from '@/shared/rule-texts'
import { settingsDocument } from '@/services/documents'
import { t } from '@/shared/i18n'
import { useNotificationStore } from '@/features/notifications/store/notifications'
import { parseRecords, type HistoryRecord } from '@/features/history/model/history-model'

const log = createLogger('history')

export const useHistoryStore = defineStore('history', () => {
  const records = shallowRef<HistoryRecord[]>([])
  const busy = ref(false)
  const clearing = ref(false)
  /** The user's own rules as stored now: records name those rules by id only. */
  const customRules = shallowRef<NamedCustomRule[]>([])
  let loaded: Promise<void> | undefined
  let requestNumber = 0

  async function refresh(): Promise<void> {
    const number = ++requestNumber
    busy.value = true
    try {
      const [result] = await Promise.all([call('list_history'), loadCustomRules()])
      // A list asked for later (or a clearing) wins over one that answers late.
      if (number === requestNumber) records.value = parseRecords(result)
    } finally {
      if (number === requestNumber) busy.value = false
    }
  }

  async function loadCustomRules(): Promise<void> {
    try {
      customRules.value = namedCustomRules(await settingsDocument.get<unknown>(CUSTOM_PREFERENCES_KEY))
    } catch (error) {
      // Without them the user's rules read "Custom rule"; the list itself still loads.
      log.warn('custom_rule_names_unavailable', { error })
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

  /**
   * After a run that changed something: the list shows its record, or the user is told the run is
   * missing from it. What the run changed stands either way.
   */
  function afterRun(historySaved: boolean): void {
    if (historySaved) reloadSilently()
    else useNotificationStore().notify('warning', t('history.runNotSaved'))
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

  return { records, customRules, busy, clearing, refresh, ensureLoaded, reloadSilently, afterRun, clear }
})
