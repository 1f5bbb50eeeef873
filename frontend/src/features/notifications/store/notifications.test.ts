import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it } from 'vitest'
import { MAX_NOTIFICATIONS, useNotificationStore } from './notifications'

describe('notifications', () => {
  it('replaces the last notice of a key and keeps every notice without one', () => {
    setActivePinia(createPinia())
    const notes = useNotificationStore()
    notes.notify('success', 'Cleanup complete', 'first run', 'deep-cleanup-result')
    notes.notify('info', 'Saved')
    notes.notify('warning', 'Cleanup completed with warnings', 'second run', 'deep-cleanup-result')
    notes.notify('info', 'Saved')
    expect(notes.notifications.map((n) => [n.title, n.message])).toEqual([
      ['Saved', undefined],
      ['Cleanup completed with warnings', 'second run'],
      ['Saved', undefined],
    ])
    for (let i = 0; i < MAX_NOTIFICATIONS + 2; i++) notes.notify('info', `n${i}`)
    expect(notes.notifications).toHaveLength(MAX_NOTIFICATIONS)
  })
})
