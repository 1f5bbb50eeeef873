import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

const entry = (name: string, isDirectory: boolean) => ({
  name,
  path: `/data/${name}`,
  bytes: 10,
  fileCount: 1,
  isDirectory,
  modifiedAtMs: null,
  contentFingerprint: null,
  entryKey: null,
})

describe('analysis list icons', () => {
  it('asks for the rows\' icons and shows each beside its row, keeping its own symbol for an item without one', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    fake.invoke.mockResolvedValue({
      assignments: [
        { path: '/data/media', kind: 'directory', mode: 'automatic', iconKey: 'kind:folder' },
        { path: '/data/notes.txt', kind: 'file', mode: 'automatic', iconKey: 'ext:txt' },
      ],
      assets: [
        { iconKey: 'kind:folder', dataUrl: 'data:image/png;base64,Rg==' },
        { iconKey: 'ext:txt', dataUrl: 'data:image/png;base64,VA==' },
      ],
    })
    const { i18n } = await import('@/shared/i18n')
    const List = (await import('./AnalysisList.vue')).default
    const wrapper = mount(List, {
      props: {
        entries: [entry('media', true), entry('notes.txt', false), entry('odd.bin', false)],
        total: 30,
        sortKey: 'bytes',
        direction: 'descending',
      },
      global: { plugins: [pinia, i18n] },
    })
    await flushPromises()
    expect(fake.invoke).toHaveBeenCalledTimes(1)
    expect(fake.invoke.mock.calls[0]![0]).toBe('get_file_icons')
    expect(fake.invoke.mock.calls[0]![1].requests).toEqual([
      { path: '/data/media', kind: 'directory', mode: 'automatic' },
      { path: '/data/notes.txt', kind: 'file', mode: 'automatic' },
      { path: '/data/odd.bin', kind: 'file', mode: 'automatic' },
    ])
    const images = wrapper.findAll('[data-testid="file-icon"]')
    expect(images.map((image) => image.attributes('src'))).toEqual([
      'data:image/png;base64,Rg==',
      'data:image/png;base64,VA==',
    ])
    expect(wrapper.findAll('.qm-analysis-kind')).toHaveLength(1)
  })
})
