import type {
  SystemSettingCategory,
  SystemSettingChangeSelectionItemInput,
  SystemSettingItem,
  SystemSettingsCatalog,
} from '@/shared/contract'

export type OptimizationMode = 'unchanged' | 'smart' | 'performance' | 'privacy' | 'manual'

export const CATEGORY_ORDER: readonly SystemSettingCategory[] = [
  'performance',
  'productivity',
  'privacy',
  'storage',
  'gaming',
  'appearance',
]

/** Settings proposed by every mode but "unchanged" when they can still be optimized. */
export const SMART_SET: ReadonlySet<string> = new Set([
  'windows.explorer.show-hidden-files',
  'windows.explorer.launch-this-pc',
  'windows.explorer.compact-mode',
  'windows.explorer.show-full-path',
  'windows.explorer.show-item-checkboxes',
  'windows.explorer.show-status-bar',
  'windows.explorer.disable-aero-shake',
  'windows.explorer.classic-context-menu',
  'windows.taskbar.enable-end-task',
  'windows.taskbar.hide-widgets',
  'windows.taskbar.disable-widgets-board',
  'windows.taskbar.hide-search',
  'windows.taskbar.hide-search-policy',
  'windows.taskbar.hide-weather',
  'windows.taskbar.hide-chat',
  'windows.taskbar.hide-copilot',
  'windows.taskbar.show-desktop-corner',
  'windows.accessibility.disable-sticky-keys-shortcut',
  'windows.accessibility.disable-filter-keys-shortcut',
  'windows.accessibility.disable-toggle-keys-shortcut',
  'windows.storage.enable-storage-sense',
  'windows.edge.disable-sidebar',
  'windows.ai.disable-copilot',
  'windows.update.prevent-restart-when-logged-on',
  'windows.filesystem.enable-long-paths',
  'windows.recovery.enable-registry-backups',
  'windows.explorer.confirm-file-delete',
  'windows.explorer.use-manual-default-printer',
  'windows.taskbar.show-on-all-displays',
  'windows.update.enable-microsoft-product-updates',
  'windows.update.enable-restart-notifications',
])

const MODE_EXTRAS: Partial<Record<OptimizationMode, ReadonlySet<string>>> = {
  performance: new Set(['windows.performance.reduce-crash-dump', 'windows.storage.disable-ntfs-last-access']),
  privacy: new Set([
    'windows.edge.disable-sidebar',
    'windows.cloud.disable-onedrive-sync',
    'windows.input.disable-windows-ink',
    'windows.taskbar.hide-chat',
  ]),
}

/**
 * Settings that switch off a protection of the system, with the protection each one weakens.
 * None is ever proposed; applying one asks for it by name.
 */
export const SECURITY_WEAKENING: Readonly<Record<string, string>> = {
  'windows.security.disable-defender': 'antivirus',
  'windows.security.disable-smartscreen': 'reputation',
  'windows.security.disable-vbs': 'virtualization',
  'windows.security.disable-system-restore': 'restorePoints',
  'windows.update.disable-automatic-updates': 'updates',
  'windows.network.disable-smb2': 'fileSharing',
  'windows.setup.bypass-hardware-checks': 'hardwareChecks',
}

export const OFFERED_MODES: readonly OptimizationMode[] = ['unchanged', 'smart', 'performance', 'privacy']

function proposed(item: SystemSettingItem, mode: OptimizationMode): boolean {
  if (mode === 'unchanged' || mode === 'manual') return false
  if (item.status !== 'recommended' || item.riskLevel === 'high' || item.settingId in SECURITY_WEAKENING) return false
  if (item.selectedByDefault || SMART_SET.has(item.settingId)) return true
  if (MODE_EXTRAS[mode]?.has(item.settingId)) return true
  if (mode === 'performance') return item.category === 'performance' || item.category === 'gaming'
  if (mode === 'privacy') return item.category === 'privacy'
  return false
}

/** The settings a mode wants optimized: those already optimized, plus those it proposes. */
export function desiredForMode(catalog: SystemSettingsCatalog, mode: OptimizationMode): Set<string> {
  const desired = new Set<string>()
  for (const item of catalog.items) {
    if (item.status === 'optimized' || proposed(item, mode)) desired.add(item.settingId)
  }
  return desired
}

/** Every available setting whose wanted state differs from its current one. */
export function changeList(catalog: SystemSettingsCatalog, desired: ReadonlySet<string>): SystemSettingChangeSelectionItemInput[] {
  const changes: SystemSettingChangeSelectionItemInput[] = []
  for (const item of catalog.items) {
    if (item.status === 'unavailable') continue
    const wanted = desired.has(item.settingId)
    const optimized = item.status === 'optimized'
    if (wanted && !optimized) changes.push({ settingId: item.settingId, target: 'optimized' })
    if (!wanted && optimized) changes.push({ settingId: item.settingId, target: 'default' })
  }
  return changes
}

/** The settings a change list would switch on although they are of high risk or weaken the system. */
export function highImpact(catalog: SystemSettingsCatalog, changes: readonly SystemSettingChangeSelectionItemInput[]): SystemSettingItem[] {
  const byId = new Map(catalog.items.map((item) => [item.settingId, item]))
  return changes
    .filter((change) => change.target === 'optimized')
    .map((change) => byId.get(change.settingId))
    .filter((item): item is SystemSettingItem => !!item && (item.riskLevel === 'high' || item.settingId in SECURITY_WEAKENING))
}

/** Every setting a recorded value can be restored for. */
export function restoreList(catalog: SystemSettingsCatalog): SystemSettingChangeSelectionItemInput[] {
  return catalog.items.filter((item) => item.restoreAvailable).map((item) => ({ settingId: item.settingId, target: 'default' }))
}

export { settingName } from '@/shared/setting-names'

/**
 * A recorded setting value (the compact record the back end keeps, such as `{"type":"missing"}`
 * or `{"type":"integer","value":1}`) as the parts a sentence is made of: a kind and the text it
 * carries. A record of a kind this build does not know, or no record at all, is `raw`.
 */
export type OriginalValue =
  | { kind: 'missing' }
  | { kind: 'boolean'; on: boolean }
  | { kind: 'number'; value: number }
  | { kind: 'text'; value: string }
  | { kind: 'values'; entries: ReadonlyArray<[string, number | null]> }
  | { kind: 'raw'; value: string }

export function originalValue(record: string): OriginalValue {
  let parsed: unknown
  try {
    parsed = JSON.parse(record)
  } catch {
    return { kind: 'raw', value: record }
  }
  const { type, value } = (typeof parsed === 'object' && parsed !== null ? parsed : {}) as { type?: unknown; value?: unknown }
  if (type === 'missing') return { kind: 'missing' }
  if (type === 'boolean' && typeof value === 'boolean') return { kind: 'boolean', on: value }
  if (type === 'integer' && typeof value === 'number') return { kind: 'number', value }
  if (type === 'text' && typeof value === 'string') return { kind: 'text', value }
  if (type === 'snapshot' && typeof value === 'object' && value !== null) {
    const snapshot = value as { type?: unknown; value?: unknown }
    if (snapshot.type === 'text' && typeof snapshot.value === 'string') return { kind: 'text', value: snapshot.value }
    if (snapshot.type === 'integerMap' && typeof snapshot.value === 'object' && snapshot.value !== null) {
      const entries = Object.entries(snapshot.value as Record<string, unknown>)
      if (entries.every(([, v]) => v === null || typeof v === 'number'))
        return { kind: 'values', entries: entries as Array<[string, number | null]> }
    }
  }
  return { kind: 'raw', value: record }
}
