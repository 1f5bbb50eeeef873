import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({ nativeLines: [] as string[] }))
vi.mock('@/shared/host', () => ({
  openStore: async () => undefined,
  writeNativeLog: async (_level: number, line: string) => {
    fake.nativeLines.push(line)
  },
}))
vi.mock('@/bridge', () => ({ invoke: vi.fn(), listen: async () => () => {}, Channel: class {} }))

async function freshErrors() {
  vi.resetModules()
  fake.nativeLines = []
  setActivePinia(createPinia())
  const { useErrorStore } = await import('./errors')
  return useErrorStore()
}

describe('errors', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  it('defers a busy error with an info line and fails others with an error line', async () => {
    const app = await freshErrors()
    app.reportError({ code: 'operationBusy', retryable: true, details: { reason: 'scanResourcesReleasing' } })
    expect([app.errorCode, app.errorReason]).toEqual(['operationBusy', 'scanResourcesReleasing'])
    app.reportError(new Error('socket closed'))
    expect([app.errorCode, app.errorReason]).toEqual(['operationFailed', undefined])
    expect(fake.nativeLines).toEqual([
      '[application-shell] operation_deferred context={"code":"operationBusy","reason":"scanResourcesReleasing"}',
      '[application-shell] operation_failed context={"code":"operationFailed","diagnostic":"socket closed"}',
    ])
    const { useNavigationStore } = await import('@/features/navigation/store/navigation')
    await useNavigationStore().navigate('privacy')
    expect(app.hasError).toBe(false)
  })

  it('ignores the dismissal of an error that has since been replaced', async () => {
    const app = await freshErrors()
    app.reportError(new Error('first'))
    const shown = app.errorSerial
    app.reportError({ code: 'permissionDenied', retryable: false, details: {} })
    app.clearError(shown)
    expect(app.errorCode).toBe('permissionDenied')
    app.clearError(app.errorSerial)
    expect(app.hasError).toBe(false)
  })

  it('shows the reason title of a busy error in the interface language', async () => {
    const app = await freshErrors()
    const { i18n } = await import('@/shared/i18n')
    const { ToastProvider } = await import('reka-ui')
    const NotificationArea = (await import('../view/NotificationArea.vue')).default
    i18n.global.locale.value = 'en-US'
    const wrapper = mount(
      { components: { ToastProvider, NotificationArea }, template: '<ToastProvider><NotificationArea /></ToastProvider>' },
      { global: { plugins: [i18n] }, attachTo: document.body },
    )
    app.reportError({ code: 'operationBusy', retryable: true, details: { reason: 'scanResourcesReleasing' } })
    await flushPromises()
    expect(document.body.textContent).toContain('Previous scan is finishing')
    app.reportError({ code: 'permissionDenied', retryable: false, details: { reason: 'unknownThing' } })
    await flushPromises()
    expect(document.body.textContent).toContain('Permission denied')
    expect(document.body.textContent).not.toContain('Previous scan is finishing')
    wrapper.unmount()
  })

  it('says why an open, a reveal or a path failed instead of "Operation failed"', async () => {
    const app = await freshErrors()
    const { i18n } = await import('@/shared/i18n')
    const { ToastProvider } = await import('reka-ui')
    const NotificationArea = (await import('../view/NotificationArea.vue')).default
    i18n.global.locale.value = 'en-US'
    const wrapper = mount(
      { components: { ToastProvider, NotificationArea }, template: '<ToastProvider><NotificationArea /></ToastProvider>' },
      { global: { plugins: [i18n] }, attachTo: document.body },
    )
    const cases = [
      ['open_large_file_entry', 'itemNotFound', 'Item not found'],
      ['reveal_in_file_manager', 'accessDenied', 'Permission denied'],
      ['open_duplicate_file_entry', 'openerUnavailable', 'No program to open it'],
      ['open_analysis_entry', 'openerFailed', 'Could not open'],
      ['analyze_path', 'pathNotFound', 'Folder not found'],
      ['analyze_path', 'notAFolder', 'Not a folder'],
      ['delete_analysis_entry_permanently', 'mountedFileSystem', 'Another file system is mounted inside'],
      ['delete_analysis_entry_permanently', 'protectedLocation', 'Protected location'],
      ['open_windows_startup_tool', 'windowsToolUnavailable', 'Windows tool not available'],
    ] as const
    for (const [operation, reason, title] of cases) {
      app.reportError({ code: 'operationFailed', retryable: false, details: { operation, reason } })
      await flushPromises()
      expect(document.body.textContent, reason).toContain(title)
      expect(document.body.textContent, reason).not.toContain('Operation failed')
    }
    wrapper.unmount()
  })
})
