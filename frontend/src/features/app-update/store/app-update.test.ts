import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({ notice: undefined as unknown }))
vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({
  invoke: async (command: string) => (command === 'get_app_update_notice' ? fake.notice : null),
  listen: async () => () => {},
  Channel: class {},
}))

const notice = (revision: number, version: string | null, checked = true) => ({
  schemaVersion: 1,
  revision,
  version,
  checked,
})

describe('update notice', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('shows nothing unread on a fresh start, whose notice names no version', async () => {
    fake.notice = notice(0, null, false)
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    await store.initialise()
    expect(store.notice?.revision).toBe(0)
    expect(store.unread).toBe(false)
  })

  it('marks a notice unread only when the update service named a version', async () => {
    const { useAppUpdateStore } = await import('./app-update')
    const store = useAppUpdateStore()
    store.receive(notice(1, null))
    expect(store.unread).toBe(false)
    store.receive(notice(2, '2.1.0'))
    expect(store.unread).toBe(true)
    store.markRead()
    // An older or repeated revision changes nothing; a later check that found nothing clears it.
    store.receive(notice(2, '2.1.0'))
    expect(store.unread).toBe(false)
    store.receive(notice(3, '2.1.0'))
    expect(store.unread).toBe(true)
    store.receive(notice(4, null))
    expect(store.unread).toBe(false)
  })
})
