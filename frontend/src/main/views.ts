import { defineAsyncComponent, h, type Component } from 'vue'
import { useHistoryStore } from '@/features/history/store/history'
import { VIEW_IDS, VIEWS_NEEDING_LOCATIONS, type ViewId } from '@/features/navigation/model/views'
import { useNavigationStore } from '@/features/navigation/store/navigation'
import { useSettingsStore } from '@/features/settings/store/settings'
import { useStorageScopeStore } from '@/features/storage-scope/store/storage-scope'
import { useSystemOptimizationStore } from '@/features/system-optimization/store/system-optimization'
import { useSystemMaintenanceStore } from '@/features/system-maintenance/store/system-maintenance'
import EmptyView from '@/shared/ui/EmptyView.vue'

type Loader = () => Promise<{ default: Component }>

// A view whose feature has not arrived yet says so; it needs no bundle and no store of its own.
const emptyViews = new Map<ViewId, Component>()
const emptyView = (view: ViewId): Loader => {
  const component: Component = { name: `EmptyView-${view}`, render: () => h(EmptyView, { view }) }
  emptyViews.set(view, component)
  return () => Promise.resolve({ default: component })
}

// Each view with a feature is its own bundle, fetched on first use or when the page idles.
export const VIEW_LOADERS: Record<ViewId, Loader> = {
  cleanup: () => import('@/features/cleanup/view/CleanupView.vue'),
  'large-files': () => import('@/features/large-files/view/LargeFilesView.vue'),
  'duplicate-files': () => import('@/features/duplicates/view/DuplicatesView.vue'),
  analysis: () => import('@/features/analysis/view/AnalysisView.vue'),
  privacy: () => import('@/features/privacy/view/PrivacyView.vue'),
  'application-uninstall': () => import('@/features/application-uninstall/view/ApplicationUninstallView.vue'),
  startup: () => import('@/features/startup/view/StartupView.vue'),
  'system-optimization': () => import('@/features/system-optimization/view/SystemOptimizationView.vue'),
  'system-maintenance': () => import('@/features/system-maintenance/view/SystemMaintenanceView.vue'),
  history: () => import('@/features/history/view/HistoryView.vue'),
  settings: () => import('@/features/settings/view/SettingsView.vue'),
}

// The empty ones are there at once: the first view shown must not wait for a tick.
export const VIEW_COMPONENTS = Object.fromEntries(
  VIEW_IDS.map((id) => [id, emptyViews.get(id) ?? defineAsyncComponent(VIEW_LOADERS[id])]),
) as Record<ViewId, Component>

/** The views' bundles: navigation shows a view only once its bundle is there. */
export function registerViewBundles(): void {
  const navigation = useNavigationStore()
  for (const view of VIEW_IDS) navigation.registerView(view, { load: VIEW_LOADERS[view] })
}

/** What each feature's view needs loaded before it is shown, and what it does once shown. */
export function registerViewData(): void {
  const navigation = useNavigationStore()
  navigation.registerView('history', { load: () => useHistoryStore().ensureLoaded() })
  navigation.registerView('system-optimization', { load: () => useSystemOptimizationStore().ensureLoaded() })
  // Jobs outlive the view, so a failed read must not keep the user out of it: the view offers a retry.
  navigation.registerView('system-maintenance', { shown: () => void useSystemMaintenanceStore().ensureLoaded().catch(() => undefined) })
  for (const view of VIEWS_NEEDING_LOCATIONS) {
    navigation.registerView(view, { load: () => useStorageScopeStore().loadLocations() })
  }
  navigation.registerView('settings', { shown: () => useSettingsStore().shown() })
}
