export const VIEW_IDS = [
  'cleanup',
  'large-files',
  'duplicate-files',
  'analysis',
  'privacy',
  'application-uninstall',
  'startup',
  'system-optimization',
  'system-maintenance',
  'history',
  'settings',
] as const
export type ViewId = (typeof VIEW_IDS)[number]
export const DEFAULT_VIEW: ViewId = 'cleanup'

export type SidebarGroup = 'storage' | 'privacy' | 'system'

export const SIDEBAR_GROUPS: ReadonlyArray<{ id: SidebarGroup; views: readonly ViewId[] }> = [
  { id: 'storage', views: ['cleanup', 'large-files', 'duplicate-files', 'analysis'] },
  { id: 'privacy', views: ['privacy'] },
  { id: 'system', views: ['application-uninstall', 'startup', 'system-optimization', 'system-maintenance'] },
]
export const SIDEBAR_FOOTER: readonly ViewId[] = ['history', 'settings']

// These views act on facilities that have no counterpart on Linux desktops (every maintenance task
// is a Windows one).
const WITHHELD_ON_LINUX: readonly ViewId[] = ['application-uninstall', 'startup', 'system-optimization', 'system-maintenance']

export function isViewId(value: unknown): value is ViewId {
  return typeof value === 'string' && (VIEW_IDS as readonly string[]).includes(value)
}

export function isViewOffered(view: ViewId, platform: string): boolean {
  return !(platform === 'linux' && WITHHELD_ON_LINUX.includes(view))
}

/** Views whose first show needs the disks and scan locations loaded. */
export const VIEWS_NEEDING_LOCATIONS: readonly ViewId[] = ['analysis', 'large-files', 'duplicate-files']

export type NavigationRequest = { kind: 'none' } | { kind: 'about' } | { kind: 'view'; view: ViewId }

/** Interprets a destination sent by the resident monitor or returned when the window is ready. */
export function navigationRequest(destination: unknown): NavigationRequest {
  switch (destination) {
    case 'main':
      return { kind: 'none' }
    case 'about':
      return { kind: 'about' }
    case 'applications':
      return { kind: 'view', view: 'application-uninstall' }
    case 'settings':
      return { kind: 'view', view: 'settings' }
    default:
      return { kind: 'view', view: 'cleanup' }
  }
}
