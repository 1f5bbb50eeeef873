import { defineStore } from 'pinia'
import { ref } from 'vue'

export type NotificationKind = 'success' | 'info' | 'warning' | 'error'
export interface Notification {
  id: number
  kind: NotificationKind
  title: string
  message?: string
  // A notice of a kind that stands once: a new one with the same key replaces the last.
  key?: string
}
export const MAX_NOTIFICATIONS = 4

export const useNotificationStore = defineStore('notifications', () => {
  const notifications = ref<Notification[]>([])
  let nextNotification = 1

  function notify(kind: NotificationKind, title: string, message?: string, key?: string): void {
    const entry = { id: nextNotification++, kind, title, message, key }
    const kept = key === undefined ? notifications.value : notifications.value.filter((n) => n.key !== key)
    notifications.value = [...kept, entry].slice(-MAX_NOTIFICATIONS)
  }

  function dismissNotification(id: number): void {
    notifications.value = notifications.value.filter((n) => n.id !== id)
  }

  return { notifications, notify, dismissNotification }
})
