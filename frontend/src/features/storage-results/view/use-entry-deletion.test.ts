import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import { useNotificationStore } from '@/features/notifications/store/notifications'
import type { DeletionOutcome } from '../store/deletion'
import { useListedDeletion } from './use-entry-deletion'

interface Entry {
  path: string
  bytes: number
}
const a: Entry = { path: '/data/a.iso', bytes: 2048 }
const b: Entry = { path: '/data/b.iso', bytes: 1024 }

async function host(remove: (entries: readonly Entry[]) => Promise<DeletionOutcome | undefined>, hasResult = true) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const { i18n } = await import('@/shared/i18n')
  let flow!: ReturnType<typeof useListedDeletion<Entry>>
  mount(
    defineComponent({
      setup() {
        flow = useListedDeletion<Entry>('largeFiles', { size: (e) => e.bytes, remove, hasResult: () => hasResult })
        return () => null
      },
    }),
    { global: { plugins: [pinia, i18n] } },
  )
  return { flow, notes: useNotificationStore() }
}

describe('deleting listed entries', () => {
  it('asks with the one path or the count and total, and sends what was confirmed once', async () => {
    const remove = vi.fn(async () => ({ removedCount: 2, failedCount: 0, releasedBytes: 3072, historySaved: true }))
    const { flow } = await host(remove)

    flow.askDelete([])
    expect(flow.confirmOpen.value).toBe(false)

    flow.askDelete([a])
    expect(flow.confirmOpen.value).toBe(true)
    expect(flow.single.value).toBe(true)
    expect(flow.confirmDetail.value).toBe('/data/a.iso · 2.00 KB')

    flow.askDelete([a, b])
    expect(flow.single.value).toBe(false)
    expect(flow.confirmDetail.value).toBe('2 selected · 3.00 KB')

    await flow.confirmDelete()
    await flow.confirmDelete()
    expect(remove).toHaveBeenCalledTimes(1)
    expect(remove).toHaveBeenCalledWith([a, b])
    expect(flow.confirmDetail.value).toBeUndefined()
  })

  it.each([
    {
      name: 'all deleted',
      outcome: { removedCount: 2, failedCount: 0, releasedBytes: 3072, historySaved: true },
      hasResult: true,
      shown: [{ kind: 'success', title: 'Large file cleanup complete', message: 'Deleted 2 files and released 3.00 KB; 0 failed' }],
    },
    {
      name: 'some failed',
      outcome: { removedCount: 1, failedCount: 1, releasedBytes: 2048, historySaved: true },
      hasResult: true,
      shown: [{ kind: 'warning', title: 'Large file cleanup completed with warnings', message: 'Deleted 1 file and released 2.00 KB; 1 failed' }],
    },
    {
      // The files are gone all the same; the user is told the history page will not show it.
      name: 'its record could not be written to the history',
      outcome: { removedCount: 2, failedCount: 0, releasedBytes: 3072, historySaved: false },
      hasResult: true,
      shown: [
        { kind: 'success', title: 'Large file cleanup complete', message: 'Deleted 2 files and released 3.00 KB; 0 failed' },
        { kind: 'warning', title: 'This run could not be written to the history; what it changed stands.' },
      ],
    },
    {
      name: 'the result was dropped as stale',
      outcome: undefined,
      hasResult: false,
      shown: [{ kind: 'warning', title: 'The excluded folders changed after this scan. Scan again before deleting.' }],
    },
    { name: 'the deletion failed and the result stays', outcome: undefined, hasResult: true, shown: [] },
  ])('tells the outcome when $name', async ({ outcome, hasResult, shown }) => {
    const { flow, notes } = await host(async () => outcome, hasResult)
    flow.askDelete([a, b])
    await flow.confirmDelete()
    expect(notes.notifications.map(({ kind, title, message }) => ({ kind, title, ...(message ? { message } : {}) }))).toEqual(shown)
  })
})
