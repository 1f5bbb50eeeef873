import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStore } from '@/testing/memory-store'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/shared/host', () => ({
  openStore: async () => new MemoryStore(),
  writeNativeLog: async () => {},
  resolveStandardFolder: async () => '',
  chooseFolders: async () => [],
}))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

const folder = (root: string, names: Array<[string, number, boolean]>) => ({
  scanId: 1,
  root,
  scannedAtMs: 0,
  totalBytes: names.reduce((s, [, b]) => s + b, 0),
  skippedCount: 0,
  childCount: names.length,
  fileCount: names.length,
  rootKey: null,
  entries: names.map(([name, bytes, isDirectory]) => ({
    name,
    path: `${root}/${name}`,
    bytes,
    fileCount: 1,
    isDirectory,
    modifiedAtMs: null,
    contentFingerprint: null,
    entryKey: null,
  })),
})

async function mountView() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const { i18n } = await import('@/shared/i18n')
  const View = (await import('./AnalysisView.vue')).default
  const wrapper = mount(View, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

describe('disk analysis view', () => {
  beforeEach(() => {
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    fake.invoke.mockReset()
    fake.invoke.mockImplementation(async (cmd: string, args: { path: string }) => {
      if (cmd !== 'analyze_path') return null
      return args.path === '/data/media'
        ? folder('/data/media', [['film.mkv', 700, false]])
        : folder('/data', [['media', 700, true], ['notes.txt', 300, false]])
    })
  })

  it('analyses the typed folder, opens a folder tile and comes back to the root from the cache', async () => {
    const wrapper = await mountView()
    await wrapper.find('[data-testid="analysis-path"]').setValue('  /data ')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(fake.invoke).toHaveBeenCalledWith('analyze_path', { path: '/data', pathKey: null, refresh: false, excludedPaths: [] })
    expect(wrapper.findAll('.qm-tile-name').map((n) => n.text())).toEqual(['media', 'notes.txt'])
    expect(wrapper.find('[data-testid="analyze"]').text()).toBe('Analyze Again')

    await wrapper.find('.qm-tile.folder button').trigger('click')
    await flushPromises()
    expect(wrapper.find('.qm-crumb[aria-current="location"]').text()).toBe('media')
    expect(wrapper.find('[data-testid="analysis-summary"] .qm-result-total-text').text()).toBe('in /data/media')

    await wrapper.find('button[aria-label="Return to analysis root"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="analysis-summary"] .qm-result-total-text').text()).toBe('in /data')
    expect(fake.invoke.mock.calls.filter((c) => c[0] === 'analyze_path')).toHaveLength(2)

    await wrapper.findAll('.qm-segmented button')[1]!.trigger('click')
    const names = () => wrapper.findAll('[data-testid="analysis-list"] .qm-analysis-name-text > :first-child').map((n) => n.text())
    expect(names()).toEqual(['media', 'notes.txt'])
    await wrapper.find('button[aria-sort="descending"]').trigger('click')
    expect(names()).toEqual(['notes.txt', 'media'])
    wrapper.unmount()
  })

  it('names the default root once an empty field analysed it, and keeps a deep current folder in sight', async () => {
    const levels = Array.from({ length: 30 }, (_, i) => `level-${i + 1}`)
    const deepest = '/data/' + levels.join('/')
    fake.invoke.mockImplementation(async (cmd: string, args: { path: string | null }) => {
      if (cmd !== 'analyze_path') return null
      if (args.path === null) return folder('/', [['data', 700, true]])
      return folder(args.path, [['next', 1, true]])
    })
    const wrapper = await mountView()
    const label = () => wrapper.find('.qm-location-value').text()
    await wrapper.find('[data-testid="analysis-path"]').setValue('/data')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(label()).toBe('/data')

    await wrapper.find('[data-testid="analysis-path"]').setValue('')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(fake.invoke).toHaveBeenLastCalledWith('analyze_path', { path: null, pathKey: null, refresh: false, excludedPaths: [] })
    expect(label()).not.toBe('/data')
    expect(label()).toMatch(/System disk/i)

    await wrapper.find('[data-testid="analysis-path"]').setValue('/data')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    const { useAnalysisStore } = await import('@/features/analysis/store/analysis')
    await useAnalysisStore().openPath(deepest)
    await flushPromises()
    // The root, the folded middle, the parent and the current folder.
    expect(wrapper.findAll('.qm-crumbs > li')).toHaveLength(4)
    expect(wrapper.find('[data-testid="folded-crumbs"]').exists()).toBe(true)
    expect(wrapper.findAll('.qm-crumbs .qm-crumb').map((c) => c.text())).toEqual(['/data', '…', 'level-29', 'level-30'])
    expect(wrapper.find('.qm-crumb[aria-current="location"]').text()).toBe('level-30')
    wrapper.unmount()
  })
})
