import { defineStore } from 'pinia'
import { ref } from 'vue'
import { Channel } from '@/bridge'
import { app as appInfo, opener, os, process, resources, updater } from '@/bridge/plugins'
import { installationIdentity } from '@/services/documents'
import { call, EVENTS, isNewerNotice, listen, type AppUpdateNotice } from '@/shared/contract'
import { createLogger } from '@/shared/logger'

const log = createLogger('app-update')

/** How long one update download may take before it is given up. */
export const DOWNLOAD_TIMEOUT_MS = 300_000

export type Distribution = 'installed' | 'portable'
export type UpdateAction = 'automaticInstall' | 'manualDownload'

/** A check failure the view can name in the reader's language; anything else is shown as a failed check. */
export type CheckFailure =
  | 'unsupportedSchema'
  | 'distributionInvalid'
  | 'distributionUnavailable'
  | 'missingDownloadUrl'
  | 'unsupportedDownloadUrl'
  | 'other'

export class UpdateCheckError extends Error {
  constructor(
    readonly failure: CheckFailure,
    message: string,
  ) {
    super(message)
  }
}

const FAILURE_TEXT: Record<Exclude<CheckFailure, 'other'>, string> = {
  unsupportedSchema: 'Unsupported update resource schema.',
  distributionInvalid: 'The application distribution is invalid.',
  distributionUnavailable: 'The application distribution is unavailable.',
  missingDownloadUrl: 'The portable update response is missing its download URL.',
  unsupportedDownloadUrl: 'The portable update response contains an unsupported download URL.',
}
const failure = (kind: Exclude<CheckFailure, 'other'>) => new UpdateCheckError(kind, FAILURE_TEXT[kind])

/**
 * The page a portable copy downloads its new version from. The release description names it; it is
 * taken only on the update service's own origin, at the offered version's download path for this
 * platform, with exactly the one query key that asks for the portable build and no fragment, so that
 * a reply cannot send the user to some other site.
 */
export function portableDownloadUrl(rawJson: unknown, version: string, serviceOrigin: string | null, target: string): string {
  const url = rawJson !== null && typeof rawJson === 'object' ? (rawJson as Record<string, unknown>).url : undefined
  if (typeof url !== 'string') throw failure('missingDownloadUrl')
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    throw failure('unsupportedDownloadUrl')
  }
  const query = [...parsed.searchParams]
  const expectedPath = `/api/updates/${encodeURIComponent(version)}/${target}/x86_64/download`
  if (
    !serviceOrigin ||
    parsed.origin !== serviceOrigin ||
    parsed.username !== '' ||
    parsed.password !== '' ||
    parsed.pathname !== expectedPath ||
    url.includes('#') ||
    query.length !== 1 ||
    query[0]?.[0] !== 'distribution' ||
    query[0]?.[1] !== 'portable'
  ) {
    throw failure('unsupportedDownloadUrl')
  }
  return parsed.href
}

interface Offer {
  rid: number
  version: string
  date: string | null
  body: string | null
  rawJson: unknown
}

const BUSY = new Set(['checking', 'downloading', 'installing', 'restarting'])

export const useAppUpdateStore = defineStore('app-update', () => {
  const notice = ref<AppUpdateNotice | undefined>(undefined)
  const unread = ref(false)
  const updaterIdle = ref(true)
  const updateKnown = ref(false)
  const busy = ref(false)
  const checkState = ref<
    'idle' | 'checking' | 'upToDate' | 'available' | 'downloading' | 'downloaded' | 'installing' | 'restartRequired' | 'restarting' | 'failed'
  >('idle')
  /** Why the last check the user asked for failed. */
  const checkFailure = ref<CheckFailure | undefined>(undefined)
  /** The step that failed last, so the view can say what to try again. */
  const failureStage = ref<'download' | 'install' | 'restart' | undefined>(undefined)
  const distribution = ref<Distribution | undefined>(undefined)
  const currentVersion = ref<string | undefined>(undefined)
  const offeredVersion = ref<string | undefined>(undefined)
  const releaseNotes = ref<string | undefined>(undefined)
  const action = ref<UpdateAction | undefined>(undefined)
  const manualDownloadUrl = ref<string | undefined>(undefined)
  const manualDownloadFailed = ref(false)
  // The held update resource; the back end drops a package whose signature does not verify, so
  // "downloaded" only ever follows a verified download.
  const updateRid = ref<number | undefined>(undefined)
  const downloadRid = ref<number | undefined>(undefined)
  const downloadedBytes = ref(0)
  const totalBytes = ref<number | undefined>(undefined)
  const downloadFailed = ref(false)

  interface CheckContext {
    distribution: Distribution
    serviceOrigin: string | null
    target: string
  }
  let prerequisites: Promise<CheckContext> | undefined
  let pendingCheck: Promise<void> | undefined
  let pendingSilent = false

  function receive(payload: unknown): void {
    if (!isNewerNotice(payload, notice.value?.revision)) return
    notice.value = payload
    // A notice also comes with every start and every check that found nothing; only one that names
    // a version means the update service offers something new.
    unread.value = typeof payload.version === 'string' && payload.version !== ''
    // The back end checked: take its result (no second network request) so an offer is ready.
    if (payload.checked) void checkForUpdate({ refresh: false, silent: true })
  }

  async function readNotice(): Promise<void> {
    try {
      receive(await call('get_app_update_notice'))
    } catch (error) {
      log.warn('update_notice_read_failed', { error })
    }
  }

  async function initialise(): Promise<void> {
    await readNotice()
  }

  async function watchNotices(): Promise<() => void> {
    const onFocus = () => void readNotice()
    window.addEventListener('focus', onFocus)
    const unlisten = await listen(EVENTS.appUpdateNotice, (event) => receive(event.payload))
    return () => {
      window.removeEventListener('focus', onFocus)
      unlisten()
    }
  }

  function markRead(): void {
    unread.value = false
  }

  /** The installation identity, the version and the distribution, read once before the first check. */
  function ensurePrerequisites(): Promise<CheckContext> {
    prerequisites ??= (async (): Promise<CheckContext> => {
      try {
        await installationIdentity.identity()
      } catch (error) {
        log.warn('update_metadata_unavailable', { error })
      }
      try {
        currentVersion.value = await appInfo.getVersion()
      } catch (error) {
        log.warn('update_version_read_failed', { error })
      }
      let answer: unknown
      try {
        answer = await call('get_app_distribution')
      } catch (error) {
        log.warn('update_distribution_read_failed', { error })
        throw failure('distributionUnavailable')
      }
      if (answer !== 'installed' && answer !== 'portable') {
        log.warn('update_distribution_read_failed', { distribution: answer })
        throw failure('distributionInvalid')
      }
      const kind: Distribution = answer
      distribution.value = kind
      const links = await call('get_project_links')
      const platform = await os.platform().catch(() => 'linux')
      return { distribution: kind, serviceOrigin: links.updateService, target: platform === 'windows' ? 'windows' : 'linux' }
    })().catch((error: unknown) => {
      prerequisites = undefined
      throw error
    })
    return prerequisites
  }

  async function releaseHeld(): Promise<void> {
    const rid = updateRid.value
    updateRid.value = undefined
    downloadRid.value = undefined
    if (rid === undefined) return
    try {
      await resources.close(rid)
    } catch (error) {
      log.warn('update_resource_release_failed', { error })
    }
  }

  /** Drops an offer the service no longer vouches for, so nothing offers its page or package. */
  async function forgetOffer(): Promise<void> {
    await releaseHeld()
    updateKnown.value = false
    offeredVersion.value = undefined
    releaseNotes.value = undefined
    action.value = undefined
    manualDownloadUrl.value = undefined
  }

  async function runCheck(refresh: boolean, silent: boolean): Promise<void> {
    updaterIdle.value = false
    checkState.value = 'checking'
    if (!silent) checkFailure.value = undefined
    log.info('update_check_started', { refresh, silent })
    try {
      const context = await ensurePrerequisites()
      const result = (await call('acquire_app_update', { refresh })) as { schemaVersion: number; update: Offer | null }
      if (result?.schemaVersion !== 1) throw failure('unsupportedSchema')
      await releaseHeld()
      downloadFailed.value = false
      failureStage.value = undefined
      manualDownloadFailed.value = false
      const offer = result.update
      if (offer === null) {
        updateKnown.value = false
        offeredVersion.value = undefined
        releaseNotes.value = undefined
        action.value = undefined
        manualDownloadUrl.value = undefined
        checkState.value = 'upToDate'
        log.info('update_not_available', {})
        return
      }
      if (context.distribution === 'portable') {
        // Nothing is downloaded or installed here: the offer only leads to its page.
        try {
          await resources.close(offer.rid)
        } catch (error) {
          log.warn('update_resource_release_failed', { error })
        }
        manualDownloadUrl.value = portableDownloadUrl(offer.rawJson, offer.version, context.serviceOrigin, context.target)
        action.value = 'manualDownload'
      } else {
        updateRid.value = offer.rid
        manualDownloadUrl.value = undefined
        action.value = 'automaticInstall'
      }
      updateKnown.value = true
      offeredVersion.value = offer.version
      releaseNotes.value = offer.body?.trim() || undefined
      checkState.value = 'available'
      if (silent) unread.value = true
      log.info('update_available', { version: offer.version, action: action.value })
    } catch (error) {
      log.warn('update_check_failed', { error, silent })
      const kind: CheckFailure = error instanceof UpdateCheckError ? error.failure : 'other'
      // A reply refused for what it offers replaces the earlier offer: that one is no longer current.
      if (kind === 'unsupportedSchema' || kind === 'missingDownloadUrl' || kind === 'unsupportedDownloadUrl') await forgetOffer()
      if (!silent) {
        checkFailure.value = kind
        checkState.value = 'failed'
      } else {
        // A quiet check never hides the failure of one the user asked for.
        checkState.value = checkFailure.value !== undefined ? 'failed' : updateKnown.value ? 'available' : 'idle'
      }
    } finally {
      updaterIdle.value = true
    }
  }

  /**
   * One check at a time: a check asked for while another runs shares it. A refresh asks the update
   * service again; without it the back end's last result serves. After a download, or while a
   * restart is pending, nothing is checked.
   */
  function checkForUpdate(options: { refresh?: boolean; silent?: boolean } = {}): Promise<void> {
    const silent = options.silent ?? false
    // A check the user asked for is not answered by a quiet one already running, whose failure
    // would not be shown: it runs right after it.
    if (pendingCheck && (silent || !pendingSilent)) return pendingCheck
    const settled = () => BUSY.has(checkState.value) || checkState.value === 'downloaded' || checkState.value === 'restartRequired'
    if (!pendingCheck && settled()) return Promise.resolve()
    const before = pendingCheck ?? Promise.resolve()
    pendingSilent = silent
    const run: Promise<void> = before
      .then(() => (settled() ? undefined : runCheck(options.refresh ?? true, silent)))
      .finally(() => {
        if (pendingCheck === run) pendingCheck = undefined
      })
    pendingCheck = run
    return run
  }

  /** Opens the portable version's page in the user's browser. */
  async function openManualDownload(): Promise<void> {
    const url = manualDownloadUrl.value
    if (url === undefined || action.value !== 'manualDownload') return
    manualDownloadFailed.value = false
    try {
      await opener.openUrl(url)
      log.info('update_manual_download_opened', {})
    } catch (error) {
      log.warn('update_manual_download_failed', { error })
      manualDownloadFailed.value = true
    }
  }

  async function download(): Promise<void> {
    const rid = updateRid.value
    if (!updaterIdle.value || rid === undefined || checkState.value !== 'available' || action.value !== 'automaticInstall') return
    updaterIdle.value = false
    checkState.value = 'downloading'
    downloadFailed.value = false
    failureStage.value = undefined
    downloadedBytes.value = 0
    totalBytes.value = undefined
    const onEvent = new Channel<{ event: string; data?: { contentLength?: number | null; chunkLength?: number } }>((message) => {
      if (message.event === 'Started') totalBytes.value = message.data?.contentLength ?? undefined
      else if (message.event === 'Progress') downloadedBytes.value += message.data?.chunkLength ?? 0
    })
    log.info('update_download_started', {})
    try {
      downloadRid.value = await updater.download(rid, onEvent, DOWNLOAD_TIMEOUT_MS)
      checkState.value = 'downloaded'
      log.info('update_download_completed', { bytes: downloadedBytes.value })
    } catch (error) {
      log.warn('update_download_failed', { error })
      downloadFailed.value = true
      failureStage.value = 'download'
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
    log.info('update_install_started', {})
    try {
      await updater.install(rid, update)
    } catch (error) {
      log.warn('update_install_failed', { error })
      failureStage.value = 'install'
      checkState.value = 'downloaded'
      updaterIdle.value = true
      return
    }
    log.info('update_install_completed', {})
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
    checkFailure,
    distribution,
    currentVersion,
    offeredVersion,
    releaseNotes,
    action,
    manualDownloadUrl,
    manualDownloadFailed,
    downloadRid,
    downloadedBytes,
    totalBytes,
    downloadFailed,
    failureStage,
    receive,
    initialise,
    watchNotices,
    markRead,
    checkForUpdate,
    openManualDownload,
    download,
    install,
    restart,
  }
})
