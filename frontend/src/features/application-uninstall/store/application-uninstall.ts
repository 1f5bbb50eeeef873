import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { call, EVENTS, listen, type ApplicationUninstallCatalog, type ScanProgress } from '@/shared/contract'
import { acceptCommandError } from '@/shared/command-error'
import { listenDuring } from '@/shared/listen-during'
import { createLogger } from '@/shared/logger'
import { useErrorStore } from '@/features/notifications/store/errors'
import {
  DEFAULT_SORT,
  catalogSources,
  nextSort,
  shownCandidates,
  type CatalogFilter,
  type CatalogSort,
  type CatalogSortKey,
  type SourceFilter,
} from '../model/catalog-list'

const log = createLogger('application-uninstall')

/** The back end decodes at most this many icons per call. */
export const ICON_BATCH_LIMIT = 32

export const useApplicationUninstallStore = defineStore('application-uninstall', () => {
  const catalog = shallowRef<ApplicationUninstallCatalog | null>(null)
  const scanning = ref(false)
  const cancelling = ref(false)
  const progress = shallowRef<ScanProgress | undefined>()
  const showSystem = ref(false)
  const filter = ref<CatalogFilter>('all')
  const source = ref<SourceFilter>('all')
  const search = ref('')
  const sort = ref<CatalogSort>(DEFAULT_SORT)
  const expandedId = ref<string | null>(null)
  const icons = shallowRef(new Map<string, string>())

  const candidates = computed(() =>
    shownCandidates(catalog.value?.candidates ?? [], {
      showSystem: showSystem.value,
      filter: filter.value,
      source: source.value,
      search: search.value,
      sort: sort.value,
    }),
  )
  const sources = computed(() => catalogSources(catalog.value?.candidates ?? []))
  const busy = computed(() => scanning.value)

  /** Replaces the catalog with a fresh scan; a cancelled scan leaves the shown one as it was. */
  async function scan(): Promise<void> {
    if (scanning.value) return
    useErrorStore().clearError()
    scanning.value = true
    cancelling.value = false
    progress.value = undefined
    try {
      const answer = await listenDuring(
        [() => listen(EVENTS.applicationUninstallProgress, (event) => void (progress.value = event.payload))],
        () => call('scan_application_uninstall_catalog'),
      )
      catalog.value = answer
      expandedId.value = null
      icons.value = new Map()
      log.info('catalog_scanned', { candidates: answer.candidates.length, ready: answer.readyCount })
      void loadIcons(answer)
    } catch (error) {
      if (acceptCommandError(error)?.code === 'operationCancelled') return
      log.error('operation_failed', { operation: 'scan_application_uninstall_catalog', error })
      useErrorStore().reportError(error)
    } finally {
      scanning.value = false
      cancelling.value = false
    }
  }

  async function cancelScan(): Promise<void> {
    if (!scanning.value) return
    cancelling.value = true
    await call('cancel_application_uninstall_catalog_scan')
  }

  // Icons are decoration: they arrive in the back end's batches and a failed batch leaves plain rows.
  async function loadIcons(answer: ApplicationUninstallCatalog): Promise<void> {
    const paths = [...new Set(answer.candidates.flatMap((c) => (c.iconPath ? [c.iconPath] : [])))]
    for (let at = 0; at < paths.length && catalog.value === answer; at += ICON_BATCH_LIMIT) {
      try {
        const batch = await call('get_application_icons', { paths: paths.slice(at, at + ICON_BATCH_LIMIT) })
        if (catalog.value !== answer) return
        const next = new Map(icons.value)
        for (const icon of batch) next.set(icon.path, icon.dataUrl)
        icons.value = next
      } catch (error) {
        log.warn('application_icons_unavailable', { error })
      }
    }
  }

  function iconOf(iconPath: string | null): string | undefined {
    return iconPath === null ? undefined : icons.value.get(iconPath)
  }

  function sortBy(key: CatalogSortKey): void {
    sort.value = nextSort(sort.value, key)
  }

  function toggleDetails(applicationId: string): void {
    expandedId.value = expandedId.value === applicationId ? null : applicationId
  }

  return {
    catalog, scanning, cancelling, progress, showSystem, filter, source, search, sort, expandedId,
    candidates, sources, busy, scan, cancelScan, iconOf, sortBy, toggleDetails,
  }
})
