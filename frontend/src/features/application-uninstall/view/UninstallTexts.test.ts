import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import type { ApplicationUninstallCatalog } from '@/shared/contract'
import { fakeBridge as bridge } from '@/testing/fake-bridge'
import { waitFor } from '@/testing/waiting'

vi.mock('@/shared/host', () => ({ openStore: async () => ({ get: async () => undefined }), writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => import('@/testing/fake-bridge').then((m) => m.bridgeModule))

const { i18n } = await import('@/shared/i18n')
const { useApplicationUninstallStore } = await import('../store/application-uninstall')
const View = (await import('./ApplicationUninstallView.vue')).default

describe('the application uninstall texts', () => {
  it('names the scan stage without a figure and offers to cancel a running uninstall', async () => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    bridge.reset()
    const pinia = createPinia()
    setActivePinia(pinia)
    const store = useApplicationUninstallStore()
    let answer: (catalog: ApplicationUninstallCatalog) => void = () => {}
    bridge.reply('scan_application_uninstall_catalog', () => new Promise((resolve) => (answer = resolve)))
    const view = mount(View, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    const scan = store.scan()
    await waitFor(() => expect(bridge.listeners.has('application-uninstall-progress')).toBe(true))
    bridge.emit('application-uninstall-progress', {
      operationId: 1, currentStage: 'inspectingApplications', currentPath: '', itemsScanned: 3, bytesScanned: 0,
      completedSteps: 3, totalSteps: 4, foundItems: 3, foundBytes: 0, elapsedMs: 1,
    })
    await flushPromises()
    expect(view.text()).toContain('Checking app details')
    expect(view.text()).not.toContain('Checking app details (')
    answer({ catalogRevision: 'r1', candidates: [], readyCount: 0 } as unknown as ApplicationUninstallCatalog)
    await scan

    store.phase = 'running'
    await flushPromises()
    const stop = view.get('[data-testid="uninstall-stop"]')
    expect(stop.text()).toBe('Cancel uninstall')
    await stop.trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain('Stop this application uninstall?')
    view.unmount()
  })
})
