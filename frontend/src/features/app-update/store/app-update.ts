import { defineStore } from 'pinia'
import { ref } from 'vue'
import { Channel } from '@/bridge'
import { process, updater } from '@/bridge/plugins'
import { call, EVENTS, isNewerNotice, listen, type AppUpdateNotice } from '@/shared/contract'
import { createLogger } from '@/shared/logger'

const log = createLogger('app-update')

export const useAppUpdateStore = defineStore('app-update', () => {
  const notice = ref<AppUpdateNotice | undefined>(undefined)
  const unread = ref(false)
  const updaterIdle = ref(true)
  const updateKnown = ref(false)
  const busy = ref(false)
  const checkState = ref<
    'idle' | 'checking' | 'upToDate' | 'available' | 'downloading' | 'downloaded' | 'installing' | 'restartRequired' | 'restarting' | 'failed'
  >('idle')
  /** The step that failed last, so the view can say what to try again. */
  const failureStage = ref<'install' | 'restart' | undefined>(undefined)
  const offeredVersion = ref<string | undefined>(undefined)
  const releaseNotes = ref<string | undefined>(undefined)
  // The held update resource; the back end drops a package whose signature does not verify, so
  // "downloaded" only ever follows a verified download.
  const updateRid = ref<number | undefined>(undefined)
  const downloadRid = ref<number | undefined>(undefined)
  const downloadedBytes = ref(0)
  const totalBytes = ref<number | undefined>(undefined)
  const downloadFailed = ref(false)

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
        update: { rid: number; version: string; body: string | null } | null
      }
      if (result?.schemaVersion !== 1) throw new Error('Unsupported update resource schema.')
      updateRid.value = result.update?.rid
      downloadRid.value = undefined
      downloadFailed.value = false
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

  async function download(): Promise<void> {
    const rid = updateRid.value
    if (!updaterIdle.value || rid === undefined || checkState.value !== 'available') return
    updaterIdle.value = false
    checkState.value = 'downloading'
    downloadFailed.value = false
    downloadedBytes.value = 0
    totalBytes.value = undefined
    const onEvent = new Channel<{ event: string; data?: { contentLength?: number | null; chunkLength?: number } }>((message) => {
      if (message.event === 'Started') totalBytes.value = message.data?.contentLength ?? undefined
      else if (message.event === 'Progress') downloadedBytes.value += message.data?.chunkLength ?? 0
    })
    try {
      downloadRid.value = await updater.download(rid, onEvent)
      checkState.value = 'downloaded'
      log.info('update_downloaded', { bytes: downloadedBytes.value })
    } catch (error) {
      log.warn('update_download_failed', { error })
      downloadFailed.value = true
      checkState.value = 'available'
    } finally {
      updaterIdle.value = true
    }
  }

  /** Installs the downloaded update and restarts into it; a failure falls back to the step before it. */
  async function install(): Promise<void> {
    const rid = downloadRid.value
    const update = updateRid.value
    if (!updaterIdle.value || rid === undefined || update === undefined || checkState.value !== 'downloaded') return
    updaterIdle.value = false
    failureStage.value = undefined
    checkState.value = 'installing'
    try {
      await updater.install(rid, update)
    } catch (error) {
      log.warn('update_install_failed', { error })
      failureStage.value = 'install'
      checkState.value = 'downloaded'
      updaterIdle.value = true
      return
    }
    checkState.value = 'restartRequired'
    updaterIdle.value = true
    await restart()
  }

  async function restart(): Promise<void> {
    if (checkState.value !== 'restartRequired') return
    failureStage.value = undefined
    checkState.value = 'restarting'
    try {
      await process.relaunch()
    } catch (error) {
      log.warn('update_restart_failed', { error })
      failureStage.value = 'restart'
      checkState.value = 'restartRequired'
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
    downloadRid,
    downloadedBytes,
    totalBytes,
    downloadFailed,
    failureStage,
    receive, initialise, watchNotices, markRead, checkForUpdate, download, install, restart }
})
