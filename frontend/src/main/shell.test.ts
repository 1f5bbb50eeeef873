import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStore } from '@/testing/memory-store'

type Handler = (event: { event: string; payload: unknown }) => void
const fake = vi.hoisted(() => ({
  handlers: new Map<string, Handler>(),
  unlistened: [] as string[],
  invoke: vi.fn(),
  nativeLines: [] as string[],
  inWindow: true,
  platform: 'windows',
}))
vi.mock('@/bridge', () => ({
  invoke: fake.invoke,
  Channel: class {},
  listen: async (event: string, handler: Handler) => {
    fake.handlers.set(event, handler)
    return () => fake.unlistened.push(event)
  },
}))
vi.mock('@/shared/host', () => ({
  openStore: async () => new MemoryStore(),
  writeNativeLog: async (_level: number, line: string) => {
    fake.nativeLines.push(line)
  },
  appVersion: async () => '1.0.0',
  mainWindow: { isMaximized: async () => false },
  inProgramWindow: () => fake.inWindow,
  resolveStandardFolder: async () => '/home/ada/Documents',
}))

async function mountShell(readyAnswer: () => Promise<unknown>, answers: Record<string, (args: any) => unknown> = {}) {
  fake.invoke.mockImplementation(async (cmd: string, args: unknown) =>
    cmd === 'resident_main_ready' ? readyAnswer() : cmd in answers ? answers[cmd]!(args) : null,
  )
  const pinia = createPinia()
  setActivePinia(pinia)
  const { i18n } = await import('@/shared/i18n')
  const { useNavigationStore } = await import('@/features/navigation/store/navigation')
  const { registerViewData } = await import('./views')
  const App = (await import('./App.vue')).default
  const app = useNavigationStore()
  app.platform = fake.platform
  registerViewData()
  const wrapper = mount(App, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flushPromises()
  return { app, wrapper }
}

describe('application shell', () => {
  // A shell that stays mounted a while starts loading every view's bundle; let those loads end
  // with the file, or the runner waits on the unanswered requests long after the last test.
  afterAll(async () => {
    const { VIEW_LOADERS } = await import('./views')
    await Promise.all(Object.values(VIEW_LOADERS).map((load) => load().catch(() => undefined)))
  })

  beforeEach(() => {
    fake.handlers.clear()
    fake.unlistened = []
    fake.nativeLines = []
    fake.inWindow = true
    fake.platform = 'windows'
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'info').mockImplementation(() => {})
  })

  it('follows the destination the back end names when the window is ready', async () => {
    const { app, wrapper } = await mountShell(async () => 'applications')
    expect(app.currentView).toBe('application-uninstall')
    expect(wrapper.find('button[data-view="application-uninstall"]').attributes('aria-current')).toBe('page')
    wrapper.unmount()
  })

  it('opens the default view for a resident request of an unknown page', async () => {
    const { app, wrapper } = await mountShell(async () => 'settings')
    expect(app.currentView).toBe('settings')
    fake.handlers.get('resident-open-page')!({ event: 'resident-open-page', payload: 'history' })
    await flushPromises()
    expect(app.currentView).toBe('cleanup')
    wrapper.unmount()
  })

  it('stays on its view and logs when the ready call fails, and releases its listeners on unmount', async () => {
    const { app, wrapper } = await mountShell(async () => {
      throw new Error('not ready')
    })
    expect(app.currentView).toBe('cleanup')
    expect(fake.nativeLines.some((l) => l.startsWith('[application-window] main_window_ready_failed'))).toBe(true)
    expect([...fake.handlers.keys()]).toEqual(
      expect.arrayContaining(['resident-open-page', 'application-menu-open-about', 'app-update-notice']),
    )
    wrapper.unmount()
    expect(fake.unlistened.sort()).toEqual(['app-update-notice', 'application-menu-open-about', 'resident-open-page'])
  })

  it('marks busy views and shows the update notice on the settings row', async () => {
    const { wrapper } = await mountShell(async () => '')
    const { useAnalysisStore } = await import('@/features/analysis/store/analysis')
    useAnalysisStore().scanning = true
    fake.handlers.get('app-update-notice')!({ event: 'app-update-notice', payload: { schemaVersion: 1, revision: 5, version: '2.1.0', checked: true } })
    await flushPromises()
    expect(wrapper.find('button[data-view="analysis"]').attributes('aria-busy')).toBe('true')
    expect(wrapper.find('button[data-view="large-files"]').attributes('aria-busy')).not.toBe('true')
    expect(wrapper.find('button[data-view="settings"] [role="img"]').attributes('aria-label')).toBe(
      'A new version is available',
    )
    wrapper.unmount()
  })

  it('withholds the Windows-only views on Linux, also when the back end names one of them', async () => {
    fake.platform = 'linux'
    const { app, wrapper } = await mountShell(async () => 'applications')
    expect(app.currentView).toBe('cleanup')
    const rows = wrapper.findAll('button.qm-nav-row[data-view]').map((b) => b.attributes('data-view'))
    expect(rows).toHaveLength(7)
    for (const withheld of ['application-uninstall', 'startup', 'system-optimization', 'system-maintenance']) expect(rows).not.toContain(withheld)
    wrapper.unmount()
  })

  it('shows window buttons only in a window of the program', async () => {
    for (const inWindow of [true, false]) {
      fake.inWindow = inWindow
      const { wrapper } = await mountShell(async () => '')
      expect(wrapper.find('[data-testid="window-controls"]').exists(), `in window: ${inWindow}`).toBe(inWindow)
      wrapper.unmount()
    }
  })

  it('lets the user choose a folder in the page by walking the host\'s folder listing, from the home', async () => {
    const tree: Record<string, string[]> = { '/home/ada': ['.cache', 'Music', 'Projects'], '/home/ada/Projects': ['quill'] }
    // The host names the home it presents ("~") by its path.
    const shown = (path: string) => (path === '~' ? '/home/ada' : path)
    const { wrapper } = await mountShell(async () => '', {
      list_folders: ({ path }: { path: string }) => ({ path: shown(path), folders: tree[shown(path)] ?? [], truncated: false }),
    })
    const { chooseFolderInPage } = await import('@/shared/folder-browser')
    const chosen = chooseFolderInPage('Choose a folder to analyze')
    await flushPromises()
    const dialog = () => document.querySelector('[data-testid="folder-browser"]')!
    const entries = () => [...dialog().querySelectorAll('.qm-folder-browser-entry')].map((e) => e.textContent!.trim())
    const path = () => dialog().querySelector<HTMLInputElement>('[data-testid="folder-browser-current"]')!
    expect(path().value).toBe('/home/ada')
    // Hidden folders are left out of the list until asked for.
    expect(entries()).toEqual(['Music', 'Projects'])
    dialog().querySelector<HTMLInputElement>('[data-testid="folder-browser-hidden"]')!.click()
    await flushPromises()
    expect(entries()).toEqual(['.cache', 'Music', 'Projects'])
    ;[...dialog().querySelectorAll<HTMLButtonElement>('.qm-folder-browser-entry')][2]!.click()
    await flushPromises()
    expect(entries()).toEqual(['quill'])
    // A typed path is gone to directly, its surrounding blanks left out.
    path().value = '\u3000/home/ada/Music '
    path().dispatchEvent(new Event('input'))
    path().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flushPromises()
    expect(path().value).toBe('/home/ada/Music')
    expect(entries()).toEqual([])
    path().value = '/home/ada/Projects'
    path().dispatchEvent(new Event('input'))
    dialog().querySelector<HTMLButtonElement>('[data-testid="folder-browser-go"]')!.click()
    await flushPromises()
    expect(entries()).toEqual(['quill'])
    dialog().querySelector<HTMLButtonElement>('[data-testid="folder-browser-choose"]')!.click()
    await expect(chosen).resolves.toBe('/home/ada/Projects')
    // Only the folders walked through were listed (once per shell that is mounted).
    const listed = fake.invoke.mock.calls.filter((c) => c[0] === 'list_folders').map((c) => (c[1] as { path: string }).path)
    expect([...new Set(listed)]).toEqual(['~', '/home/ada/Projects', '/home/ada/Music'])
    wrapper.unmount()
  })

  it('chooses nothing after a path it could not go to, names why, and marks links', async () => {
    const refusal = (reason: string) => ({ code: 'operationFailed', retryable: false, details: { operation: 'list_folders', reason } })
    const { wrapper } = await mountShell(async () => '', {
      list_folders: ({ path }: { path: string }) => {
        if (path === '/home/ada' || path === '~') {
          return { path: '/home/ada', folders: ['Papers'], truncated: false, links: ['Shortcut'], holdsOtherEntries: true }
        }
        if (path === '/home/ada/Papers') return { path, folders: [], truncated: false, links: [], holdsOtherEntries: true }
        throw refusal(path.endsWith('Shortcut') ? 'folderIsLink' : path.endsWith('.txt') ? 'notAFolder' : path.endsWith('gone') ? 'pathNotFound' : 'other')
      },
    })
    const { chooseFolderInPage } = await import('@/shared/folder-browser')
    const chosen = chooseFolderInPage()
    await flushPromises()
    const dialog = () => document.querySelector('[data-testid="folder-browser"]')!
    const confirm = () => dialog().querySelector<HTMLButtonElement>('[data-testid="folder-browser-choose"]')!
    const path = () => dialog().querySelector<HTMLInputElement>('[data-testid="folder-browser-current"]')!
    const note = () => dialog().querySelector('[data-testid="folder-browser-failure"]')?.textContent?.trim()
    expect(dialog().querySelector('[data-link="Shortcut"]')!.textContent).toContain('link')

    const cases = [
      ['/home/ada/notes.txt', 'is a file, not a folder'],
      ['/home/ada/gone', 'does not exist'],
      ['/home/ada/locked', 'cannot be read'],
    ]
    for (const [typed, says] of cases) {
      path().value = typed!
      path().dispatchEvent(new Event('input'))
      path().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
      await flushPromises()
      expect(note(), typed).toContain(says)
      expect(confirm().disabled, typed).toBe(true)
      // Up leads from the path that failed, back to a folder that can be chosen.
      dialog().querySelector<HTMLButtonElement>('[data-testid="folder-browser-up"]')!.click()
      await flushPromises()
      expect(confirm().disabled, typed).toBe(false)
    }
    dialog().querySelector<HTMLButtonElement>('[data-link="Shortcut"]')!.click()
    await flushPromises()
    expect(note()).toContain('is a link')
    expect(confirm().disabled).toBe(true)

    // A folder that holds files but no folders is not called empty.
    path().value = '/home/ada/Papers'
    path().dispatchEvent(new Event('input'))
    path().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flushPromises()
    expect(dialog().querySelector('[data-testid="folder-browser-none"]')!.textContent).toContain('only files')
    confirm().click()
    await expect(chosen).resolves.toBe('/home/ada/Papers')
    wrapper.unmount()
  })
})
