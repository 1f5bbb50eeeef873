import { defineAsyncComponent, type Component } from 'vue'
import type { ViewId } from '@/shared/views'
import CleanupView from '../CleanupView.vue'

type Loader = () => Promise<{ default: Component }>

// Each view but the default one is its own bundle, fetched on first use or when the page idles.
export const VIEW_LOADERS: Record<ViewId, Loader> = {
  cleanup: () => Promise.resolve({ default: CleanupView }),
  'large-files': () => import('./large-files/large-files.vue'),
  'duplicate-files': () => import('./duplicate-files/duplicate-files.vue'),
  analysis: () => import('./analysis/analysis.vue'),
  privacy: () => import('./privacy/privacy.vue'),
  'application-uninstall': () => import('./application-uninstall/application-uninstall.vue'),
  startup: () => import('./startup/startup.vue'),
  'system-optimization': () => import('./system-optimization/system-optimization.vue'),
  'system-maintenance': () => import('./system-maintenance/system-maintenance.vue'),
  history: () => import('./history/history.vue'),
  settings: () => import('./settings/settings.vue'),
}

export const VIEW_COMPONENTS = Object.fromEntries(
  Object.entries(VIEW_LOADERS).map(([id, loader]) => [id, id === 'cleanup' ? CleanupView : defineAsyncComponent(loader)]),
) as Record<ViewId, Component>
