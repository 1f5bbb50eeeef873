import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { Channel } from '@/bridge'
import { os } from '@/bridge/plugins'
import { call, type AiClientMetadataInput, type AiConfigurationUpdateInput, type AiContextInput, type AiQuota, type AiSettingsView } from '@/shared/contract'
import { appVersion } from '@/shared/host'
import { createLogger } from '@/shared/logger'
import { installationIdentity } from '@/services/documents'

const log = createLogger('ai')

export type AiModule = 'cleanup' | 'privacy' | 'startup' | 'systemOptimization' | 'systemMaintenance'
export type AiStatus = 'idle' | 'generating' | 'completed' | 'failed' | 'cancelled'

/** The context document of one item, as the back end reads it. */
export type AiContextDocument = AiContextInput
export type AiSettings = AiSettingsView
export type AiSettingsUpdate = AiConfigurationUpdateInput

export const AI_ERROR_CODES = [
  'disabled', 'invalidConfiguration', 'invalidContext', 'notConfigured', 'configurationUnavailable', 'busy',
  'cancelled', 'unauthorized', 'quotaExceeded', 'modelUnavailable', 'providerRejected', 'connectionFailed', 'timeout',
  'invalidStream', 'incompleteStream', 'outputLimit', 'emptyResponse', 'responseTooLarge', 'freeUnavailable',
  'freeDailyLimit', 'freeRateLimited', 'freeConcurrent', 'freeClockSkew', 'freeSignatureInvalid', 'freeRequestExists',
  'freeArchiveUnavailable',
] as const
export type AiErrorCode = (typeof AI_ERROR_CODES)[number]

/** A rejection that is one of the kinds is that kind; anything else counts as a failed connection. */
export function errorCodeOf(error: unknown): AiErrorCode {
  return typeof error === 'string' && (AI_ERROR_CODES as readonly string[]).includes(error)
    ? (error as AiErrorCode)
    : 'connectionFailed'
}

const CACHE_LIMIT = 20
/** A quota read this young is reused, and trusted to refuse a request when the service is off. */
export const QUOTA_FRESH_MS = 15_000

/** The operating system's version as the host reports it, trimmed; "unknown" when it tells nothing. */
async function osVersion(): Promise<string> {
  try {
    const version = (await os.version()).trim()
    if (version !== '') return version
    log.warn('request_metadata_unavailable', { source: 'os_version' })
  } catch (error) {
    log.warn('request_metadata_unavailable', { source: 'os_version', error })
  }
  return 'unknown'
}

/** What the official service is told about this installation with each request and quota read. */
async function clientMetadata(locale: string): Promise<AiClientMetadataInput> {
  const identity = await installationIdentity.identity().catch((error: unknown) => {
    log.warn('request_metadata_unavailable', { source: 'installation_identity', error })
    // Without an install id no request may go out.
    throw 'configurationUnavailable'
  })
  const [version, distribution, system] = await Promise.all([appVersion(), call('get_app_distribution'), osVersion()])
  if (distribution !== 'installed' && distribution !== 'portable') throw new Error('The application distribution is invalid.')
  let timezone = ''
  try {
    timezone = (Intl.DateTimeFormat().resolvedOptions().timeZone ?? '').trim()
  } catch (error) {
    log.warn('request_metadata_unavailable', { source: 'timezone', error })
  }
  if (timezone === '') timezone = 'UTC'
  return { installId: identity.installId, appVersion: version, locale, distribution, osVersion: system, timezone }
}

export const useAssistantStore = defineStore('assistant', () => {
  const enabled = ref(false)
  const settings = ref<AiSettings | null>(null)
  const open = ref(false)
  const settingsOpen = ref(false)
  const module = ref<AiModule>('cleanup')
  const context = ref<AiContextDocument | null>(null)
  // The item's name in the interface's language now; the document keeps the one it was asked in.
  const titleSource = shallowRef<(() => string) | null>(null)
  const title = computed(() => titleSource.value?.() || context.value?.title || '')
  const language = ref('en-US')
  const answer = ref('')
  const reasoning = ref('')
  const status = ref<AiStatus>('idle')
  const error = ref<AiErrorCode | null>(null)
  let running: { id: string | null; key: string; cancelled: boolean } | null = null
  const cache = new Map<string, string>()
  const quota = ref<AiQuota | null>(null)
  let quotaReadAt = -Infinity
  let quotaRead: Promise<void> | undefined
  let quotaReadNumber = 0
  const now = (): number => Date.now()

  const freeMode = computed(() => settings.value?.mode === 'free')

  /** Reads the official service's quota; a young read is reused unless forced, and reads in flight are shared. */
  function readQuota(force = false): Promise<void> {
    if (!force && now() - quotaReadAt < QUOTA_FRESH_MS) return Promise.resolve()
    if (quotaRead && !force) return quotaRead
    const number = ++quotaReadNumber
    const read = (async () => {
      try {
        const answer = await call('ai_get_quota', { metadata: await clientMetadata(language.value) })
        // An older read that answers late must not overwrite a newer one.
        if (number !== quotaReadNumber) return
        quota.value = answer
        quotaReadAt = now()
      } catch (e) {
        if (number === quotaReadNumber) log.warn('quota_read_failed', { reason: errorCodeOf(e) })
      } finally {
        if (number === quotaReadNumber) quotaRead = undefined
      }
    })()
    quotaRead = read
    return read
  }

  /** The service said, moments ago, that it takes no request now. */
  function freeServiceRefuses(): boolean {
    return quota.value !== null && !quota.value.available && now() - quotaReadAt < QUOTA_FRESH_MS
  }

  const configured = computed(() => settings.value !== null && (settings.value.mode === 'custom' ? settings.value.endpoint !== '' : settings.value.freeConsent && settings.value.freeAvailable))

  async function loadPreference(): Promise<void> {
    try {
      const preference = (await call('ai_get_preferences')) as { enabled: boolean }
      enabled.value = preference.enabled
    } catch (e) {
      log.warn('preference_read_failed', { reason: errorCodeOf(e) })
      enabled.value = false
    }
  }

  async function setEnabled(value: boolean): Promise<void> {
    const preference = (await call('ai_set_enabled', { enabled: value })) as { enabled: boolean }
    enabled.value = preference.enabled
    if (!preference.enabled) {
      // Switching off ends the running request and forgets every explanation shown or kept.
      await stop('feature_session_cancel_failed')
      // Whatever the stopped request still answers belongs to no workspace.
      running = null
      cache.clear()
      quota.value = null
      quotaReadAt = -Infinity
      open.value = false
      context.value = null
      answer.value = ''
      reasoning.value = ''
      error.value = null
      status.value = 'idle'
    }
  }

  async function loadSettings(): Promise<void> {
    try {
      settings.value = (await call('ai_get_settings')) as AiSettings
    } catch (e) {
      settings.value = null
      error.value = errorCodeOf(e)
    }
  }

  /** Stops the running request; `failure` names what a refused cancellation is logged as. */
  async function stop(failure = 'request_release_failed'): Promise<void> {
    const current = running
    if (!current) return
    current.cancelled = true
    if (current.id) await call('ai_cancel', { id: current.id }).catch(() => log.warn(failure))
  }

  /**
   * Opens the panel on one item and explains it (a kept answer is shown without a request).
   * `titled` names the item in the language chosen later, where the view can.
   */
  async function explain(target: AiModule, document: AiContextDocument, locale: string, titled?: () => string): Promise<void> {
    module.value = target
    context.value = document
    titleSource.value = titled ?? null
    language.value = locale
    open.value = true
    const key = JSON.stringify([locale, document])
    if (running && running.key === key && !running.cancelled) return
    await stop()
    error.value = null
    reasoning.value = ''
    const kept = cache.get(key)
    if (kept !== undefined) {
      answer.value = kept
      status.value = 'completed'
      return
    }
    // Nothing of the item shown before stays in view, its status included.
    answer.value = ''
    status.value = 'idle'
    await loadSettings()
    if (!configured.value) {
      status.value = 'idle'
      return
    }
    if (freeMode.value) await readQuota()
    await generate(key)
  }

  async function generate(key: string): Promise<void> {
    const session = { id: null as string | null, key, cancelled: false }
    running = session
    status.value = 'generating'
    const free = freeMode.value
    try {
      if (free && freeServiceRefuses()) throw 'freeUnavailable'
      const metadata = free ? await clientMetadata(language.value) : null
      session.id = (await call('ai_begin')) as string
      if (session.cancelled) throw 'cancelled'
      const onDelta = new Channel<{ kind: 'text' | 'reasoning'; text: string }>((delta) => {
        if (session.cancelled || running !== session) return
        if (delta.kind === 'text') answer.value += delta.text
        else reasoning.value += delta.text
      })
      try {
        await call('ai_explain', {
          id: session.id,
          request: { context: context.value, language: language.value },
          metadata,
          expectedMode: settings.value?.mode ?? 'free',
          onDelta: onDelta as unknown as string,
        })
      } catch (e) {
        // The text comes on the channel, which may reach the page after the call's own answer. A
        // refusal of one of the kinds comes from the run, which held the channel and so ends it:
        // what it sent is shown before the failure is (a refusal of the call itself has no end).
        if (typeof e === 'string' && (AI_ERROR_CODES as readonly string[]).includes(e)) await onDelta.closed
        throw e
      }
      await onDelta.closed
      // An answer that arrives after the request was stopped is neither shown as complete nor kept.
      if (session.cancelled) throw 'cancelled'
      if (running === session) {
        status.value = 'completed'
        cache.set(key, answer.value)
        if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string)
      }
    } catch (e) {
      if (running === session) {
        const code = session.cancelled ? 'cancelled' : errorCodeOf(e)
        status.value = code === 'cancelled' ? 'cancelled' : 'failed'
        error.value = code === 'cancelled' ? null : code
      }
    } finally {
      if (session.id) await call('ai_cancel', { id: session.id }).catch(() => log.warn('request_release_failed'))
      if (running === session) running = null
      if (free) void readQuota(true)
    }
  }

  async function saveSettings(update: AiSettingsUpdate): Promise<void> {
    await stop()
    settings.value = (await call('ai_save_settings', { update })) as AiSettings
    cache.clear()
    settingsOpen.value = false
    if (open.value && context.value) await explain(module.value, context.value, language.value, titleSource.value ?? undefined)
  }

  async function deleteSettings(): Promise<void> {
    await stop()
    await call('ai_delete_settings')
    cache.clear()
    await loadSettings()
  }

  /** Asks again about the item shown, in the given language. */
  async function retry(locale: string): Promise<void> {
    if (context.value) await explain(module.value, context.value, locale, titleSource.value ?? undefined)
  }

  function close(): void {
    void stop()
    open.value = false
  }

  /** The view's data changed: its open explanation no longer matches what is shown. */
  function invalidate(target: AiModule): void {
    if (open.value && module.value === target) {
      log.info('context_invalidated', { module: target })
      close()
    }
  }

  // Coming back to the window may follow a wait for the quota to reset.
  if (typeof window !== 'undefined') {
    window.addEventListener('focus', () => {
      if (open.value && freeMode.value) void readQuota()
    })
  }

  return {
    quota, freeMode, readQuota,
    enabled, settings, open, settingsOpen, module, context, title, answer, reasoning, status, error, configured,
    loadPreference, setEnabled, loadSettings, explain, retry, stop, saveSettings, deleteSettings, close, invalidate,
  }
})
