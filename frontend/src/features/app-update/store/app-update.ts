import { defineStore } from 'pinia'
import { ref } from 'vue'
import { call, EVENTS, isNewerNotice, listen, type AppUpdateNotice } from '@/shared/contract'
import { createLogger } from '@/shared/logger'

const log = createLogger('app-update')

export const useAppUpdateStore = defineStore('app-update', () => {
  const notice = ref<AppUpdateNotice | undefined>(undefined)
  const unread = ref(false)
  const updaterIdle = ref(true)
  const updateKnown = ref(false)
  const busy = ref(false)
  const checkState = ref<'idle' | 'checking' | 'upToDate' | 'available' | 'failed'>('idle')
  const offeredVersion = ref<string | undefined>(undefined)
  const releaseNotes = ref<string | undefined>(undefined)

  function receive(payload: unknown): void {
    if (!isNewerNotice(payload, notice.value?.revision)) return
    notice.value = payload
    // A notice also comes with every start and every check that found nothing; only one that names
    // a version means the update service offers something new.
    unread.value = typeof payload.version === 'string' && payload.version !== ''
  }

  async function initialise(): Promise<void> {
    try {
      receive(await call('get_app_update_notice'))
    } catch (error) {
      log.warn('update_notice_read_failed', { error })
    }
  }

  function watchNotices(): Promise<() => void> {
    return listen(EVENTS.appUpdateNotice, (event) => receive(event.payload))
  }

  function markRead(): void {
    unread.value = false
  }

  async function checkForUpdate(): Promise<void> {
    if (!updaterIdle.value) return
    updaterIdle.value = false
    checkState.value = 'checking'
    try {
      const result = (await call('acquire_app_update', { refresh: true })) as {
        schemaVersion: number
        update: { version: string; body: string | null } | null
      }
      if (result?.schemaVersion !== 1) throw new Error('Unsupported update resource schema.')
      updateKnown.value = result.update !== null
      offeredVersion.value = result.update?.version
      releaseNotes.value = result.update?.body?.trim() || undefined
      checkState.value = result.update ? 'available' : 'upToDate'
      log.info(result.update ? 'update_available' : 'update_not_available', {})
    } catch (error) {
      log.warn('update_check_failed', { error })
      checkState.value = 'failed'
    } finally {
      updaterIdle.value = true
    }
  }

  return {
    notice,
    unread,
    updaterIdle,
    updateKnown,
    busy,
    checkState,
    offeredVersion,
    releaseNotes,
    receive, initialise, watchNotices, markRead, checkForUpdate }
})
