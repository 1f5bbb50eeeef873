// Every back-end command the interface calls, with the argument keys it sends, and every event
// it listens to. Areas call commands only through `call`, so an argument key the back end does
// not read is a type error here rather than a silent no-op there.
import { Channel, invoke } from '@/bridge'

export const COMMANDS = {
  // shell
  get_system_disk: [],
  list_disks: [],
  resident_main_ready: [],
  // history
  list_history: [],
  clear_history: [],
  // cleanup
  scan_cleanup_candidates: ['scanScope', 'excludedPaths'],
  cancel_cleanup_scan: [],
  scan_windows_previous_installations_with_privileges: [],
  close_cleanup_applications: ['request'],
  execute_cleanup: ['request', 'scanScope', 'deepCleanupOperationId', 'excludedPaths'],
  cancel_cleanup_execution: [],
  // applications
  scan_application_uninstall_catalog: [],
  cancel_application_uninstall_catalog_scan: [],
  log_application_uninstall_details: ['applicationId', 'catalogRevision'],
  remove_application_record: ['applicationId'],
  open_windows_installed_apps: [],
  close_application_uninstall_applications: ['request', 'catalogRevision'],
  prepare_application_uninstall_batch: ['selections', 'catalogRevision'],
  execute_application_uninstall_batch: ['plan', 'dryRun', 'authorizationPrompt'],
  cancel_application_uninstall_execution: [],
  scan_application_leftovers: [],
  execute_application_leftovers: ['reviewedItems', 'dryRun', 'deepCleanupOperationId'],
  cancel_application_leftovers: [],
  // analysis
  analyze_path: ['path', 'pathKey', 'refresh', 'excludedPaths'],
  cancel_analysis: [],
  delete_analysis_entry_permanently: ['scanId', 'selectedPath', 'entryKey'],
  // large files
  find_large_files: ['roots', 'minimumBytes', 'scanMode', 'excludedPaths'],
  filter_large_files: ['scanId', 'minimumBytes'],
  cancel_large_files: [],
  delete_files_permanently: ['scanId', 'selectedPaths'],
  // duplicate files
  find_duplicate_files: ['locations', 'minimumBytes', 'excludedPaths'],
  get_duplicate_file_groups: ['scanId', 'offset', 'limit'],
  delete_duplicate_files_permanently: ['scanId', 'candidates'],
  cancel_duplicate_files: [],
  // file manager
  open_analysis_entry: ['scanId', 'selectedPath', 'entryKey'],
  open_large_file_entry: ['scanId', 'selectedPath'],
  open_duplicate_file_entry: ['scanId', 'selectedPath'],
  reveal_in_file_manager: ['path', 'scanId', 'entryKey'],
  open_application_log_directory: [],
  // icons
  get_file_icons: ['requests'],
  get_application_icons: ['paths'],
  // scan locations
  filter_directory_paths: ['paths'],
  // privacy
  scan_privacy: ['request'],
  get_privacy_details: ['request'],
  prepare_privacy_execution: ['request'],
  close_privacy_browsers: ['request'],
  refresh_privacy_browser_status: ['request'],
  execute_privacy: ['request'],
  cancel_privacy_scan: [],
  cancel_privacy_execution: [],
  // startup
  scan_startup_catalog: [],
  cancel_startup_catalog_scan: [],
  prepare_startup_change: ['selection'],
  execute_startup_change: ['planId', 'authorizationPrompt'],
  cancel_startup_change: [],
  open_windows_startup_tool: ['tool'],
  // system optimisation
  scan_system_settings: [],
  cancel_system_settings_scan: [],
  prepare_system_settings_change: ['selection'],
  execute_system_settings_change: ['planId'],
  // system maintenance
  scan_system_maintenance: [],
  cancel_system_maintenance_scan: [],
  execute_system_maintenance: ['request'],
  cancel_system_maintenance_execution: ['executionId'],
  get_system_maintenance_runtime: [],
  // updates
  acquire_app_update: ['refresh'],
  get_app_update_notice: [],
  get_app_distribution: [],
  // assistant
  ai_get_preferences: [],
  ai_set_enabled: ['enabled'],
  ai_get_configuration: [],
  ai_get_settings: [],
  ai_save_settings: ['update'],
  ai_delete_settings: [],
  ai_list_local_models: [],
  ai_get_quota: ['metadata'],
  ai_begin: [],
  ai_explain: ['id', 'request', 'metadata', 'expectedMode', 'onDelta'],
  ai_cancel: ['id'],
  // feedback (the attachment upload sends a raw body: see stageFeedbackAttachment)
  discard_feedback_attachments: ['tokens'],
  submit_feedback: ['request'],
  // resident monitor
  resident_get_display_status: [],
  monitoring_get_reading: [],
  monitoring_refresh: [],
  monitoring_release_memory: [],
  monitoring_quit_application: ['applicationId'],
  resident_get_preferences: [],
  resident_save_preferences: ['preferences'],
  resident_get_catalogue: [],
  resident_get_panel_metric: [],
  resident_select_metric: ['metric'],
  resident_get_autostart: [],
  resident_set_autostart: ['enabled'],
  resident_open_panel: [],
  resident_panel_ready: [],
  resident_hide_panel: [],
  resident_open_main: ['destination'],
  resident_quit: [],
  // memory release
  memory_release_preferences: [],
  memory_release_save_preferences: ['preferences'],
  memory_release_applications: [],
  memory_release_open_settings: [],
  // called only where the operating system reports macOS
  open_privacy_settings: ['destination'],
  open_macos_login_items_settings: [],
} as const satisfies Record<string, readonly string[]>

export type CommandName = keyof typeof COMMANDS
export type RawBodyCommand = 'stage_feedback_attachment'
/** Every command name of the back end's table, including the one that takes a raw body. */
export const COMMAND_NAMES: readonly (CommandName | RawBodyCommand)[] = [
  ...(Object.keys(COMMANDS) as CommandName[]),
  'stage_feedback_attachment',
]

type KeysOf<C extends CommandName> = (typeof COMMANDS)[C][number]
export type CommandArgs<C extends CommandName> = [KeysOf<C>] extends [never]
  ? []
  : [args: { [K in KeysOf<C>]: unknown }]

/** Calls a back-end command with exactly the argument keys it reads. */
export function call<C extends CommandName, T = unknown>(command: C, ...args: CommandArgs<C>): Promise<T> {
  return args.length === 0 ? invoke<T>(command) : invoke<T>(command, args[0] as Record<string, unknown>)
}

/** Base64 of the name's UTF-8 bytes in the URL-safe alphabet, without padding: header-safe. */
export function encodeHeaderFileName(name: string): string {
  const bytes = new TextEncoder().encode(name)
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

/** Uploads a feedback attachment as the raw request body; the answer is its staging token. */
export function stageFeedbackAttachment<T = unknown>(bytes: Uint8Array, fileName: string, mimeType: string): Promise<T> {
  return invoke<T>('stage_feedback_attachment', bytes, {
    headers: {
      'x-quillmere-file-name': encodeHeaderFileName(fileName),
      'x-quillmere-mime-type': mimeType,
    },
  })
}

export { Channel }

export const EVENTS = {
  cleanupScanProgress: 'cleanup-scan-progress',
  cleanupExecutionProgress: 'cleanup-execution-progress',
  analysisProgress: 'analysis-progress',
  largeFilesProgress: 'large-files-progress',
  duplicateFilesProgress: 'duplicate-files-progress',
  duplicateFilesGroups: 'duplicate-files-groups',
  applicationUninstallProgress: 'application-uninstall-progress',
  applicationUninstallExecutionProgress: 'application-uninstall-execution-progress',
  privacyScanProgress: 'privacy-scan-progress',
  privacyExecutionProgress: 'privacy-execution-progress',
  systemMaintenanceJobUpdated: 'system-maintenance-job-updated',
  appUpdateNotice: 'app-update-notice',
  applicationMenuOpenAbout: 'application-menu-open-about',
  residentOpenPage: 'resident-open-page',
  residentDisplayStatus: 'resident-display-status',
  residentPanelMetric: 'resident-panel-metric',
  residentReading: 'resident-reading',
  memoryReleasePreferences: 'memory-release-preferences',
} as const

/** The fields of a scan progress payload that the shared progress display reads. */
export interface ScanProgress {
  operationId: string
  currentStage?: string
  currentPath?: string
  itemsScanned?: number
  bytesScanned?: number
  elapsedMs?: number
  completedSteps?: number
  totalSteps?: number
  sourceName?: string
}

export interface AppUpdateNotice {
  schemaVersion: number
  revision: number
  checked?: unknown
}

/** An update notice counts only in the known schema and when newer than the last one seen. */
export function isNewerNotice(payload: unknown, lastRevision: number | undefined): payload is AppUpdateNotice {
  if (typeof payload !== 'object' || payload === null) return false
  const { schemaVersion, revision } = payload as Record<string, unknown>
  if (schemaVersion !== 1 || typeof revision !== 'number' || !Number.isFinite(revision)) return false
  return lastRevision === undefined || revision > lastRevision
}
