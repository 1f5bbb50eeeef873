// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { CommandAnswer, Commands } from '@/shared/contract'

const fake = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('@/bridge', () => ({ invoke: fake.invoke, listen: async () => () => {}, Channel: class {} }))

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('file icon store', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    // Answers as the back end declares them: a change of the batch's shape breaks these tests.
    type Icons = Commands['get_file_icons']
    fake.invoke.mockImplementation(async (_cmd: string, args: Icons['args']): Promise<CommandAnswer<'get_file_icons'>> => ({
      assignments: args.requests
        .filter((r) => !r.path.endsWith('.none'))
        .map((r) => ({ ...r, mode: 'automatic' as const, iconKey: r.kind === 'directory' ? 'kind:folder' : 'ext:txt' })),
      assets: [
        { iconKey: 'kind:folder', dataUrl: 'data:image/png;base64,Rk9MREVS' },
        { iconKey: 'ext:txt', dataUrl: 'data:image/png;base64,VFhU' },
      ],
    }))
  })

  it('asks once per item, in batches of at most 128, and shares images by key', async () => {
    const { useFileIconStore } = await import('./file-icons')
    const icons = useFileIconStore()
    const items = Array.from({ length: 300 }, (_, i) => ({ path: `/d/${i}.txt`, kind: 'file' as const }))
    icons.want(items)
    icons.want(items.slice(0, 10))
    icons.want([{ path: '/d', kind: 'directory' }, { path: '/d/x.none', kind: 'file' }])
    await flush()
    const sizes = fake.invoke.mock.calls.map(([, args]) => args.requests.length)
    expect(sizes).toEqual([128, 128, 46])
    expect(fake.invoke.mock.calls[0]![0]).toBe('get_file_icons')
    expect(fake.invoke.mock.calls[0]![1].requests[0]).toEqual({ path: '/d/0.txt', kind: 'file', mode: 'automatic' })
    expect(icons.iconFor(items[299]!)).toBe('data:image/png;base64,VFhU')
    expect(icons.iconFor({ path: '/d', kind: 'directory' })).toBe('data:image/png;base64,Rk9MREVS')
    expect(icons.iconFor({ path: '/d/x.none', kind: 'file' })).toBeUndefined()
  })

  it('keeps the list usable when the back end fails', async () => {
    fake.invoke.mockRejectedValue({ code: 'taskJoinFailed' })
    const { useFileIconStore } = await import('./file-icons')
    const icons = useFileIconStore()
    icons.want([{ path: '/d/a.txt', kind: 'file' }])
    await flush()
    expect(icons.iconFor({ path: '/d/a.txt', kind: 'file' })).toBeUndefined()
  })
})
