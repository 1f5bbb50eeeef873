/** Every view of the main window, in the order the navigation offers them. */
export const ALL_VIEWS = [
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
]
