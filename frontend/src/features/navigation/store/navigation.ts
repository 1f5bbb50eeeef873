import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useErrorStore } from '@/features/notifications/store/errors'
import { osPlatform } from '@/shared/host'
import { createLogger } from '@/shared/logger'
import { DEFAULT_VIEW, isViewOffered, type ViewId } from '../model/views'

const shellLog = createLogger('application-shell')

/**
 * What a view needs before it is shown (its bundle, its data) and what runs once it is. Features
 * register their own, so navigation knows no feature and no feature's store imports it back.
 */
export interface ViewHooks {
  load?: () => Promise<unknown>
  shown?: () => void
}

export const useNavigationStore = defineStore('navigation', () => {
  const currentView = ref<ViewId>(DEFAULT_VIEW)
  // The platform the host presents (this machine's, unless it was started as another one):
  // views that act on facilities a platform lacks are not offered there.
  const platform = ref('linux')

  const registry = new Map<ViewId, ViewHooks[]>()
  let navigationNumber = 0

  /** Adds hooks for a view; the returned function removes them again. */
  function registerView(view: ViewId, hooks: ViewHooks): () => void {
    const list = registry.get(view) ?? []
    list.push(hooks)
    registry.set(view, list)
    return () => {
      const at = list.indexOf(hooks)
      if (at >= 0) list.splice(at, 1)
    }
  }

  async function loadPlatform(): Promise<void> {
    try {
      platform.value = await osPlatform()
    } catch (error) {
      // This machine's platform stays in force.
      shellLog.warn('platform_read_failed', { error })
    }
  }

  /** Shows a view once its bundle and its data are there, unless a newer navigation began. */
  async function navigate(requested: ViewId): Promise<boolean> {
    const errors = useErrorStore()
    const view = isViewOffered(requested, platform.value) ? requested : DEFAULT_VIEW
    const number = ++navigationNumber
    const hooks = [...(registry.get(view) ?? [])]
    try {
      await Promise.all(hooks.map((h) => h.load?.()))
    } catch (error) {
      errors.reportError(error)
      return false
    }
    if (number !== navigationNumber) return false
    currentView.value = view
    errors.clearError()
    for (const h of hooks) h.shown?.()
    return true
  }

  return { currentView, platform, registerView, loadPlatform, navigate }
})
