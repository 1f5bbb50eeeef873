// Generated from the back end's command declarations by tools/command_contract; do not edit.
// Regenerate with: cmake --build build/debug --target command_contract
/* eslint-disable */

export type Destination = 'main' | 'cleanup' | 'applications' | 'settings' | 'about'

export const DestinationValues = ['main', 'cleanup', 'applications', 'settings', 'about'] as const satisfies readonly Destination[]

export interface AppUpdateNotice {
  schemaVersion: number
  revision: number
  version: string | null
  checked: boolean
}

export interface ApplicationIconData {
  path: string
  dataUrl: string
}

export interface FileIconRequestInput {
  path: string
  kind: FileIconItemKind
  mode: FileIconMode
}

export type FileIconItemKind = 'file' | 'directory'

export const FileIconItemKindValues = ['file', 'directory'] as const satisfies readonly FileIconItemKind[]

export type FileIconMode = 'automatic' | 'generic' | 'path'

export const FileIconModeValues = ['automatic', 'generic', 'path'] as const satisfies readonly FileIconMode[]

export interface FileIconBatch {
  assignments: FileIconAssignment[]
  assets: FileIconAsset[]
}

export interface FileIconAssignment {
  path: string
  kind: FileIconItemKind
  mode: FileIconMode
  iconKey: string
}

export interface FileIconAsset {
  iconKey: string
  dataUrl: string
}

export interface DiskInfo {
  name: string
  mountPoint: string
  totalBytes: number
  availableBytes: number
  usedBytes: number
}

export interface CleanupApplicationCloseRequestInput {
  ruleIds: string[]
  mode: ApplicationCloseMode
}

export type ApplicationCloseMode = 'graceful' | 'force'

export const ApplicationCloseModeValues = ['graceful', 'force'] as const satisfies readonly ApplicationCloseMode[]

export interface ApplicationCloseResult {
  mode: string
  matchedProcessCount: number
  requestedProcessCount: number
  remainingProcessCount: number
  failedTargetCount: number
  targets: ApplicationCloseTargetResult[]
  elapsedMs: number
}

export interface ApplicationCloseTargetResult {
  targetId: string
  status: string
  matchedProcessCount: number
  requestedProcessCount: number
  remainingProcesses: string[]
}

export interface CleanupRequestInput {
  ruleIds: string[]
  dryRun: boolean
  projectRoots?: string[]
  sourceSelections?: CleanupSourceSelectionInput[]
  scanStartedAtMs?: number | null
}

export interface CleanupSourceSelectionInput {
  ruleId: string
  mode: CleanupSourceSelectionMode
  paths: string[]
}

export type CleanupSourceSelectionMode = 'include' | 'exclude'

export const CleanupSourceSelectionModeValues = ['include', 'exclude'] as const satisfies readonly CleanupSourceSelectionMode[]

export type CleanupScanScopeInput =
  | { mode: 'standard' }
  | { mode: 'selectedVolumes'; volumeMountPoints: string[] }
  | { mode: 'custom'; rules: CustomCleanupRuleInput[]; includeStandardRules: boolean; scanId?: number | null }

export interface CustomCleanupRuleInput {
  schemaVersion: number
  id: string
  name: string
  roots: string[]
  namePatterns: string[]
  minimumBytes?: number | null
  maximumBytes?: number | null
  modifiedTime: CustomCleanupModifiedTimeInput
  recursive: boolean
  removeEmptyDirectories?: boolean
}

export type CustomCleanupModifiedTimeInput =
  | { mode: 'any' }
  | { mode: 'olderThan'; days: number }
  | { mode: 'newerThan'; days: number }

export interface CleanupExecutionResult {
  planId: string
  planHash: string
  expectedBytes: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  dryRun: boolean
  actions: CleanupActionResult[]
  record: OperationRecord
  historySaved: boolean
}

export interface CleanupActionResult {
  ruleId: string
  actionKind: CleanupActionKind
  status: CleanupActionStatus
  reasonCode: CleanupReasonCode | null
  bytesExpected: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  runningProcesses: string[]
}

export type CleanupActionKind = 'delete' | 'command' | 'optimize'

export const CleanupActionKindValues = ['delete', 'command', 'optimize'] as const satisfies readonly CleanupActionKind[]

export type CleanupActionStatus = 'blocked' | 'previewed' | 'completed' | 'partial' | 'failed'

export const CleanupActionStatusValues = ['blocked', 'previewed', 'completed', 'partial', 'failed'] as const satisfies readonly CleanupActionStatus[]

export type CleanupReasonCode = 'cancelled' | 'runningProcesses' | 'itemsSkipped' | 'requiredToolUnavailable' | 'preflightFailed' | 'executionFailed' | 'verificationFailed' | 'cleanerUnavailable'

export const CleanupReasonCodeValues = ['cancelled', 'runningProcesses', 'itemsSkipped', 'requiredToolUnavailable', 'preflightFailed', 'executionFailed', 'verificationFailed', 'cleanerUnavailable'] as const satisfies readonly CleanupReasonCode[]

export interface OperationRecord {
  schemaVersion: number
  operationId: string
  category: OperationCategory
  startedAtMs: number
  finishedAtMs: number
  outcome: OperationOutcome
  dryRun: boolean
  selectedItemCount: number
  affectedItemCount: number
  expectedBytes: number
  releasedBytes: number | null
  releasedBytesIsEstimate: boolean
  failedItemCount: number
  details: OperationDetails
}

export type OperationCategory = 'deepCleanup' | 'largeFileCleanup' | 'duplicateFileCleanup' | 'applicationUninstall' | 'startupManagement' | 'systemOptimization' | 'privacyCleanup'

export const OperationCategoryValues = ['deepCleanup', 'largeFileCleanup', 'duplicateFileCleanup', 'applicationUninstall', 'startupManagement', 'systemOptimization', 'privacyCleanup'] as const satisfies readonly OperationCategory[]

export type OperationOutcome = 'completed' | 'completedWithWarnings' | 'cancelled'

export const OperationOutcomeValues = ['completed', 'completedWithWarnings', 'cancelled'] as const satisfies readonly OperationOutcome[]

export type OperationDetails =
  | { type: 'deepCleanup'; payload: DeepCleanupOperationDetails }
  | { type: 'largeFileCleanup'; payload: FileCleanupOperationDetails }
  | { type: 'duplicateFileCleanup'; payload: FileCleanupOperationDetails }
  | { type: 'applicationUninstall'; payload: ApplicationUninstallOperationDetails }
  | { type: 'startupManagement'; payload: StartupManagementOperationDetails }
  | { type: 'systemOptimization'; payload: SystemOptimizationOperationDetails }
  | { type: 'privacyCleanup'; payload: PrivacyCleanupOperationDetails }

export interface DeepCleanupOperationDetails {
  cleanup: CleanupOperationDetails | null
  applicationLeftovers: ApplicationLeftoverOperationDetails | null
}

export interface CleanupOperationDetails {
  selectedRuleIds: string[]
  expectedBytes: number
  actions: CleanupActionResult[]
}

export interface ApplicationLeftoverOperationDetails {
  candidateIds: string[]
  expectedBytes: number
  actions: ApplicationLeftoverActionResult[]
}

export interface ApplicationLeftoverActionResult {
  candidateId: string
  applicationIdentifier: string
  applicationName: string
  status: ApplicationActionStatus
  reason: ApplicationLeftoverFailureReason | null
  expectedBytes: number
  releasedBytes: number
}

export type ApplicationActionStatus = 'previewed' | 'completed' | 'cancelled' | 'failed'

export const ApplicationActionStatusValues = ['previewed', 'completed', 'cancelled', 'failed'] as const satisfies readonly ApplicationActionStatus[]

export type ApplicationLeftoverFailureReason = 'candidateChanged' | 'ownerReappeared' | 'applicationRunning' | 'permanentDeleteFailed'

export const ApplicationLeftoverFailureReasonValues = ['candidateChanged', 'ownerReappeared', 'applicationRunning', 'permanentDeleteFailed'] as const satisfies readonly ApplicationLeftoverFailureReason[]

export interface FileCleanupOperationDetails {
  items: FileCleanupHistoryItem[]
  omittedItemCount: number
}

export interface FileCleanupHistoryItem {
  path: string
  status: FileCleanupStatus
  key?: string | null
}

export type FileCleanupStatus = 'deleted' | 'failed'

export const FileCleanupStatusValues = ['deleted', 'failed'] as const satisfies readonly FileCleanupStatus[]

export interface ApplicationUninstallOperationDetails {
  batchId: string
  applications: ApplicationUninstallApplicationDetails[]
  restartRequired: boolean
}

export interface ApplicationUninstallApplicationDetails {
  restartRequired: boolean
  planId: string
  applicationId: string
  applicationName: string
  applicationIdentifier: string
  applicationVersion: string | null
  applicationPublisher: string | null
  applicationPlatform: ApplicationPlatform
  installerKind: ApplicationInstallerKind | null
  componentIds: string[]
  actions: ApplicationUninstallActionResult[]
}

export type ApplicationPlatform = 'macosBundle' | 'windowsRegistry' | 'linuxPackage'

export const ApplicationPlatformValues = ['macosBundle', 'windowsRegistry', 'linuxPackage'] as const satisfies readonly ApplicationPlatform[]

export type ApplicationInstallerKind = 'windowsMsi' | 'windowsAppx' | 'windowsScoop' | 'windowsChocolatey' | 'windowsRegistered'

export const ApplicationInstallerKindValues = ['windowsMsi', 'windowsAppx', 'windowsScoop', 'windowsChocolatey', 'windowsRegistered'] as const satisfies readonly ApplicationInstallerKind[]

export interface ApplicationUninstallActionResult {
  componentId: string
  kind: ApplicationUninstallComponentKind
  status: ApplicationActionStatus
  reason: ApplicationUninstallFailureReason | null
  expectedBytes: number
  releasedBytes: number
}

export type ApplicationUninstallComponentKind = 'applicationBinary' | 'nativeInstaller' | 'cache' | 'applicationSupport' | 'preferences' | 'logs' | 'savedState' | 'sandboxContainer' | 'webData'

export const ApplicationUninstallComponentKindValues = ['applicationBinary', 'nativeInstaller', 'cache', 'applicationSupport', 'preferences', 'logs', 'savedState', 'sandboxContainer', 'webData'] as const satisfies readonly ApplicationUninstallComponentKind[]

export type ApplicationUninstallFailureReason = 'applicationUnavailable' | 'applicationRunning' | 'processStateUnavailable' | 'catalogChanged' | 'componentUnavailable' | 'componentChanged' | 'unsupportedExecutor' | 'executionAborted' | 'externalUninstallerContinuing' | 'permanentDeleteFailed' | 'recoveryRequired' | 'nativeInstallerFailed' | 'removalUnconfirmed' | 'nativeInstallerFailedAfterRemoval' | 'verificationFailed'

export const ApplicationUninstallFailureReasonValues = ['applicationUnavailable', 'applicationRunning', 'processStateUnavailable', 'catalogChanged', 'componentUnavailable', 'componentChanged', 'unsupportedExecutor', 'executionAborted', 'externalUninstallerContinuing', 'permanentDeleteFailed', 'recoveryRequired', 'nativeInstallerFailed', 'removalUnconfirmed', 'nativeInstallerFailedAfterRemoval', 'verificationFailed'] as const satisfies readonly ApplicationUninstallFailureReason[]

export interface StartupManagementOperationDetails {
  planId: string | null
  items: StartupHistoryItem[]
}

export interface StartupHistoryItem {
  itemId: string
  displayName: string
  previousState: StartupHistoryState
  desiredState: StartupHistoryState
  status: HistoryItemStatus
  failureReason: string | null
}

export type StartupHistoryState = 'enabled' | 'disabled' | 'removed' | 'unknown'

export const StartupHistoryStateValues = ['enabled', 'disabled', 'removed', 'unknown'] as const satisfies readonly StartupHistoryState[]

export type HistoryItemStatus = 'changed' | 'unchanged' | 'failed'

export const HistoryItemStatusValues = ['changed', 'unchanged', 'failed'] as const satisfies readonly HistoryItemStatus[]

export interface SystemOptimizationOperationDetails {
  planId: string
  restoration: boolean
  items: SystemOptimizationHistoryItem[]
}

export interface SystemOptimizationHistoryItem {
  settingId: string
  status: HistoryItemStatus
  failureReason: SystemSettingChangeOutcome | null
  desiredOptimized: boolean | null
}

export type SystemSettingChangeOutcome = 'settingChanged' | 'permissionDenied' | 'unsupported' | 'verificationFailed' | 'platformFailure' | 'userCancelled'

export const SystemSettingChangeOutcomeValues = ['settingChanged', 'permissionDenied', 'unsupported', 'verificationFailed', 'platformFailure', 'userCancelled'] as const satisfies readonly SystemSettingChangeOutcome[]

export interface PrivacyCleanupOperationDetails {
  planId: string
  timeRange: PrivacyTimeRange
  items: PrivacyCleanupHistoryItem[]
}

export type PrivacyTimeRange = 'lastHour' | 'today' | 'lastSevenDays' | 'allTime'

export const PrivacyTimeRangeValues = ['lastHour', 'today', 'lastSevenDays', 'allTime'] as const satisfies readonly PrivacyTimeRange[]

export interface PrivacyCleanupHistoryItem {
  sourceId: string
  kind: PrivacyDataKind
  affectedItemCount: number
  status: PrivacyClearStatus
  failureReason: string | null
}

export type PrivacyDataKind = 'browsingHistory' | 'downloadHistory' | 'cookies' | 'siteStorage' | 'sitePermissions' | 'sessions' | 'browserCache' | 'searchHistory' | 'websiteIcons' | 'frequentlyVisitedSites' | 'addressBarShortcuts' | 'savedPasswords' | 'autofillData' | 'currentClipboard' | 'clipboardHistory' | 'recentItems' | 'recentApplications' | 'applicationUsageHistory' | 'networkConnectionHistory' | 'folderViewHistory' | 'printerHistory' | 'shellHistory' | 'jumpLists' | 'runDialogHistory' | 'fileDialogHistory' | 'systemSearchHistory' | 'explorerPathHistory' | 'applicationCache' | 'applicationLogs' | 'applicationSessions' | 'editorLocalHistory' | 'recentDocuments' | 'recentProjects' | 'recentConnections' | 'playbackHistory' | 'recentPaths' | 'recentSearches'

export const PrivacyDataKindValues = ['browsingHistory', 'downloadHistory', 'cookies', 'siteStorage', 'sitePermissions', 'sessions', 'browserCache', 'searchHistory', 'websiteIcons', 'frequentlyVisitedSites', 'addressBarShortcuts', 'savedPasswords', 'autofillData', 'currentClipboard', 'clipboardHistory', 'recentItems', 'recentApplications', 'applicationUsageHistory', 'networkConnectionHistory', 'folderViewHistory', 'printerHistory', 'shellHistory', 'jumpLists', 'runDialogHistory', 'fileDialogHistory', 'systemSearchHistory', 'explorerPathHistory', 'applicationCache', 'applicationLogs', 'applicationSessions', 'editorLocalHistory', 'recentDocuments', 'recentProjects', 'recentConnections', 'playbackHistory', 'recentPaths', 'recentSearches'] as const satisfies readonly PrivacyDataKind[]

export type PrivacyClearStatus = 'cleared' | 'unchanged' | 'failed' | 'cancelled'

export const PrivacyClearStatusValues = ['cleared', 'unchanged', 'failed', 'cancelled'] as const satisfies readonly PrivacyClearStatus[]

export interface CleanupScanResult {
  schemaVersion: string
  customScanId: number | null
  missingCustomRootCount: number
  scannedAtMs: number
  disk: DiskInfo
  rules: CleanupRuleScanResult[]
  applicationIcons: CleanupApplicationIcon[]
  warningCount: number
  safeBytes: number
  reclaimableBytes: number
  applicabilityElapsedMs: number
  applicableRuleCount: number
  filteredRuleCount: number
  inventoryApplicationCount: number
  inventoryProcessCount: number
  elapsedMs: number
}

export interface CleanupRuleScanResult {
  ruleId: string
  category: CleanupCategory
  group: CleanupRuleGroup
  risk: CleanupRisk
  defaultSelected: boolean
  recommendedSelected: boolean
  bytes: number
  fileCount: number
  available: boolean
  selectable: boolean
  status: ScanItemStatus
  runningProcesses: string[]
  requiresAppClose: boolean
  sources: CleanupSourceDetail[]
  sourceCount: number
  sourcesTruncated: boolean
  scanElapsedMs: number
}

export type CleanupCategory = 'custom' | 'system' | 'browser' | 'application' | 'development' | 'project' | 'xcode' | 'applicationOptimization' | 'ai' | 'container'

export const CleanupCategoryValues = ['custom', 'system', 'browser', 'application', 'development', 'project', 'xcode', 'applicationOptimization', 'ai', 'container'] as const satisfies readonly CleanupCategory[]

export type CleanupRuleGroup = 'custom' | 'system' | 'userCache' | 'browser' | 'application' | 'development' | 'project' | 'xcode' | 'applicationOptimization' | 'ai' | 'container'

export const CleanupRuleGroupValues = ['custom', 'system', 'userCache', 'browser', 'application', 'development', 'project', 'xcode', 'applicationOptimization', 'ai', 'container'] as const satisfies readonly CleanupRuleGroup[]

export type CleanupRisk = 'safe' | 'recoverable'

export const CleanupRiskValues = ['safe', 'recoverable'] as const satisfies readonly CleanupRisk[]

export type ScanItemStatus = 'found' | 'clean' | 'notApplicable' | 'requiresClose' | 'reviewOnly' | 'limited' | 'requiresElevation'

export const ScanItemStatusValues = ['found', 'clean', 'notApplicable', 'requiresClose', 'reviewOnly', 'limited', 'requiresElevation'] as const satisfies readonly ScanItemStatus[]

export interface CleanupSourceDetail {
  path: string
  bytes: number
  fileCount: number
  modifiedAtMs: number | null
  blockReason: CleanupSourceBlockReason | null
}

export type CleanupSourceBlockReason = 'requiresClose' | 'incompleteMeasurement'

export const CleanupSourceBlockReasonValues = ['requiresClose', 'incompleteMeasurement'] as const satisfies readonly CleanupSourceBlockReason[]

export interface CleanupApplicationIcon {
  processName: string
  iconPath: string
}

export interface AnalysisResult {
  scanId: number
  root: string
  scannedAtMs: number
  totalBytes: number
  skippedCount: number
  entries: AnalysisEntry[]
  rootKey: string
}

export interface AnalysisEntry {
  name: string
  path: string
  bytes: number
  fileCount: number
  isDirectory: boolean
  modifiedAtMs: number | null
  contentFingerprint: string | null
  entryKey: string
}

export interface AnalysisSkippedEntries {
  scanId: number
  totalCount: number
  entries: AnalysisSkippedEntry[]
}

export interface AnalysisSkippedEntry {
  path: string
  entryKey: string
  reason: string
}

export interface LargeFileScanResult {
  scanId: number
  roots: string[]
  scannedAtMs: number
  scanMode: LargeFileScanMode
  minimumBytes: number
  totalBytes: number
  totalCount: number
  returnedCount: number
  truncated: boolean
  skippedCount: number
  entries: LargeFileEntry[]
}

export type LargeFileScanMode = 'quick' | 'complete'

export const LargeFileScanModeValues = ['quick', 'complete'] as const satisfies readonly LargeFileScanMode[]

export interface LargeFileEntry {
  name: string
  path: string
  parentPath: string
  bytes: number
  modifiedAtMs: number | null
  entryKey: string
}

export interface PermanentDeleteCandidateInput {
  path: string
  expectedBytes: number
  expectedModifiedAtMs?: number | null
}

export interface PermanentDeleteResult {
  removedPaths: string[]
  failed: PermanentDeleteFailure[]
  releasedBytes: number
  removedKeys: string[]
}

export interface PermanentDeleteFailure {
  path: string
  message: string
}

export interface DuplicateScanLocationInput {
  path: string
  mode: DuplicateScanLocationMode
}

export type DuplicateScanLocationMode = 'cleanable' | 'protected'

export const DuplicateScanLocationModeValues = ['cleanable', 'protected'] as const satisfies readonly DuplicateScanLocationMode[]

export interface DuplicateFileScanResult {
  scanId: number
  roots: string[]
  protectedRoots: string[]
  scannedAtMs: number
  scannedFileCount: number
  skippedCount: number
  duplicateFileCount: number
  totalDuplicateBytes: number
  reclaimableBytes: number
  totalGroupCount: number
  returnedGroupCount: number
  truncated: boolean
  groups: DuplicateFileGroup[]
}

export interface DuplicateFileGroup {
  id: string
  hash: string
  kind: DuplicateGroupKind
  bytesPerFile: number
  fileCountPerEntry: number
  reclaimableBytes: number
  entries: DuplicateFileEntry[]
}

export type DuplicateGroupKind = 'file' | 'directory'

export const DuplicateGroupKindValues = ['file', 'directory'] as const satisfies readonly DuplicateGroupKind[]

export interface DuplicateFileEntry {
  name: string
  path: string
  parentPath: string
  bytes: number
  allocatedBytes: number
  modifiedAtMs: number | null
  deletePolicy: DuplicateDeletePolicy
  entryKey: string
}

export type DuplicateDeletePolicy = 'cleanable' | 'protected'

export const DuplicateDeletePolicyValues = ['cleanable', 'protected'] as const satisfies readonly DuplicateDeletePolicy[]

export interface DuplicateFileGroupPage {
  scanId: number
  offset: number
  nextOffset: number | null
  totalCount: number
  groups: DuplicateFileGroup[]
}

export interface AnalysisEntryDeleteResult {
  removedPath: string
  releasedBytes: number
  removedFileCount: number
}

export type RevealSource = 'analysis' | 'largeFiles' | 'duplicateFiles'

export const RevealSourceValues = ['analysis', 'largeFiles', 'duplicateFiles'] as const satisfies readonly RevealSource[]

export interface DirectoryFilterResult {
  schemaVersion: number
  directories: FilteredDirectory[]
  rejectedCount: number
  redirectedCount: number
}

export interface FilteredDirectory {
  requestedPath: string
  path: string
}

export interface FolderListing {
  path: string
  folders: string[]
  truncated: boolean
}

export interface ScanProgressEvent {
  operationId: number
  currentStage: ScanProgressStage
  currentPath: string
  itemsScanned: number
  bytesScanned: number
  completedSteps: number
  totalSteps: number
  foundItems: number
  foundBytes: number
  elapsedMs: number
}

export type ScanProgressStage = 'analyzing' | 'validatingFiles' | 'hashingFiles' | 'discoveringApplications' | 'checkingProcesses' | 'validatingApplications' | 'inspectingApplications'

export const ScanProgressStageValues = ['analyzing', 'validatingFiles', 'hashingFiles', 'discoveringApplications', 'checkingProcesses', 'validatingApplications', 'inspectingApplications'] as const satisfies readonly ScanProgressStage[]

export interface CleanupExecutionProgressEvent {
  stage: CleanupExecutionStage
  plannedRuleIds: string[]
  currentRuleId: string | null
  currentItemPath: string | null
  currentRuleAffectedItemCount: number
  currentRuleReleasedBytes: number
  completedRuleResults: CleanupRuleProgressResult[]
  validatedRuleCount: number
  completedRuleCount: number
  totalRuleCount: number
  checkedItemCount: number
  checkedBytes: number
  affectedItemCount: number
  releasedBytes: number
  elapsedMs: number
}

export type CleanupExecutionStage = 'validating' | 'cleaning' | 'finalizing'

export const CleanupExecutionStageValues = ['validating', 'cleaning', 'finalizing'] as const satisfies readonly CleanupExecutionStage[]

export interface CleanupRuleProgressResult {
  ruleId: string
  status: CleanupActionStatus
  affectedItemCount: number
  releasedBytes: number
}

export interface DuplicateFileGroupsEvent {
  operationId: number
  sequence: number
  groups: DuplicateFileGroup[]
  foundGroupCount: number
  foundFileCount: number
  foundTotalBytes: number
  foundReclaimableBytes: number
  elapsedMs: number
}

export interface OpenMainArguments {
  destination: Destination
}

export interface GetApplicationIconsArguments {
  paths: string[]
}

export interface GetFileIconsArguments {
  requests: FileIconRequestInput[]
}

export interface CloseCleanupApplicationsArguments {
  request: CleanupApplicationCloseRequestInput
}

export interface ExecuteCleanupArguments {
  request: CleanupRequestInput
  scanScope?: CleanupScanScopeInput | null
  excludedPaths?: string[] | null
  deepCleanupOperationId: string
}

export interface ScanCleanupCandidatesArguments {
  scanScope?: CleanupScanScopeInput | null
  excludedPaths?: string[] | null
}

export interface AnalyzePathArguments {
  path?: string | null
  pathKey?: string | null
  refresh: boolean
  excludedPaths: string[]
}

export interface AnalysisSkippedEntriesArguments {
  scanId: number
}

export interface FilterLargeFilesArguments {
  scanId: number
  minimumBytes: number
}

export interface FindLargeFilesArguments {
  roots: string[]
  minimumBytes: number
  scanMode: LargeFileScanMode
  excludedPaths: string[]
}

export interface DeleteDuplicateFilesArguments {
  scanId: number
  candidates: PermanentDeleteCandidateInput[]
  entryKeys?: string[] | null
}

export interface FindDuplicateFilesArguments {
  locations: DuplicateScanLocationInput[]
  minimumBytes: number
  excludedPaths: string[]
}

export interface DuplicateGroupPageArguments {
  scanId: number
  offset: number
  limit: number
}

export interface AnalysisEntryArguments {
  scanId: number
  selectedPath: string
  entryKey?: string | null
}

export interface SelectedFilesArguments {
  scanId: number
  selectedPaths: string[]
  entryKeys?: string[] | null
}

export interface AnalysisEntryArguments {
  scanId: number
  selectedPath: string
  entryKey?: string | null
}

export interface DuplicateFileEntryArguments {
  scanId: number
  selectedPath: string
  entryKey?: string | null
}

export interface LargeFileEntryArguments {
  scanId: number
  selectedPath: string
  entryKey?: string | null
}

export interface RevealArguments {
  path: string
  entryKey?: string | null
  scanId: number
  source?: RevealSource | null
}

export interface DiscardFeedbackAttachmentsArguments {
  tokens: string[]
}

export interface FilterDirectoryPathsArguments {
  paths: string[]
}

export interface ListFoldersArguments {
  path: string
}

/** Each command's arguments (null: none are sent) and answer; `pending` until its body lands. */
export interface Commands {
  memory_release_applications: { args: null; answer: unknown; pending: true }
  memory_release_open_settings: { args: null; answer: unknown; pending: true }
  memory_release_preferences: { args: null; answer: unknown; pending: true }
  memory_release_save_preferences: { args: { preferences: unknown }; answer: unknown; pending: true }
  monitoring_get_reading: { args: null; answer: unknown; pending: true }
  monitoring_quit_application: { args: { applicationId: unknown }; answer: unknown; pending: true }
  monitoring_refresh: { args: null; answer: unknown; pending: true }
  monitoring_release_memory: { args: null; answer: unknown; pending: true }
  resident_get_autostart: { args: null; answer: unknown; pending: true }
  resident_get_catalogue: { args: null; answer: unknown; pending: true }
  resident_get_display_status: { args: null; answer: unknown; pending: true }
  resident_get_panel_metric: { args: null; answer: unknown; pending: true }
  resident_get_preferences: { args: null; answer: unknown; pending: true }
  resident_hide_panel: { args: null; answer: unknown; pending: true }
  resident_main_ready: { args: null; answer: Destination | null }
  resident_open_main: { args: OpenMainArguments; answer: null }
  resident_open_panel: { args: null; answer: unknown; pending: true }
  resident_panel_ready: { args: null; answer: unknown; pending: true }
  resident_quit: { args: null; answer: null }
  resident_save_preferences: { args: { preferences: unknown }; answer: unknown; pending: true }
  resident_select_metric: { args: { metric: unknown }; answer: unknown; pending: true }
  resident_set_autostart: { args: { enabled: unknown }; answer: unknown; pending: true }
  ai_begin: { args: null; answer: unknown; pending: true }
  ai_cancel: { args: { id: unknown }; answer: unknown; pending: true }
  ai_delete_settings: { args: null; answer: unknown; pending: true }
  ai_explain: { args: { id: unknown; request: unknown; metadata: unknown; expectedMode: unknown; onDelta: unknown }; answer: unknown; pending: true }
  ai_get_configuration: { args: null; answer: unknown; pending: true }
  ai_get_preferences: { args: null; answer: unknown; pending: true }
  ai_get_quota: { args: { metadata: unknown }; answer: unknown; pending: true }
  ai_get_settings: { args: null; answer: unknown; pending: true }
  ai_list_local_models: { args: null; answer: unknown; pending: true }
  ai_save_settings: { args: { update: unknown }; answer: unknown; pending: true }
  ai_set_enabled: { args: { enabled: unknown }; answer: unknown; pending: true }
  acquire_app_update: { args: { refresh: unknown }; answer: unknown; pending: true }
  get_app_distribution: { args: null; answer: string }
  get_app_update_notice: { args: null; answer: AppUpdateNotice }
  cancel_application_leftovers: { args: null; answer: null }
  cancel_application_uninstall_catalog_scan: { args: null; answer: null }
  cancel_application_uninstall_execution: { args: null; answer: null }
  close_application_uninstall_applications: { args: { request: unknown; catalogRevision: unknown }; answer: unknown; pending: true }
  execute_application_leftovers: { args: { reviewedItems: unknown; dryRun: unknown; deepCleanupOperationId: unknown }; answer: unknown; pending: true }
  execute_application_uninstall_batch: { args: { plan: unknown; dryRun: unknown; authorizationPrompt: unknown }; answer: unknown; pending: true }
  get_application_icons: { args: GetApplicationIconsArguments; answer: ApplicationIconData[] }
  log_application_uninstall_details: { args: { applicationId: unknown; catalogRevision: unknown }; answer: unknown; pending: true }
  open_windows_installed_apps: { args: null; answer: unknown; pending: true }
  prepare_application_uninstall_batch: { args: { selections: unknown; catalogRevision: unknown }; answer: unknown; pending: true }
  remove_application_record: { args: { applicationId: unknown }; answer: unknown; pending: true }
  scan_application_leftovers: { args: null; answer: unknown; pending: true }
  scan_application_uninstall_catalog: { args: null; answer: unknown; pending: true }
  get_file_icons: { args: GetFileIconsArguments; answer: FileIconBatch }
  get_system_disk: { args: null; answer: DiskInfo }
  list_disks: { args: null; answer: DiskInfo[] }
  cancel_cleanup_execution: { args: null; answer: null }
  cancel_cleanup_scan: { args: null; answer: null }
  close_cleanup_applications: { args: CloseCleanupApplicationsArguments; answer: ApplicationCloseResult }
  execute_cleanup: { args: ExecuteCleanupArguments; answer: CleanupExecutionResult }
  scan_cleanup_candidates: { args: ScanCleanupCandidatesArguments; answer: CleanupScanResult }
  scan_windows_previous_installations_with_privileges: { args: null; answer: CleanupRuleScanResult }
  analyze_path: { args: AnalyzePathArguments; answer: AnalysisResult }
  get_analysis_skipped_entries: { args: AnalysisSkippedEntriesArguments; answer: AnalysisSkippedEntries }
  cancel_analysis: { args: null; answer: null }
  cancel_large_files: { args: null; answer: null }
  filter_large_files: { args: FilterLargeFilesArguments; answer: LargeFileScanResult }
  find_large_files: { args: FindLargeFilesArguments; answer: LargeFileScanResult }
  cancel_duplicate_files: { args: null; answer: null }
  delete_duplicate_files_permanently: { args: DeleteDuplicateFilesArguments; answer: PermanentDeleteResult }
  find_duplicate_files: { args: FindDuplicateFilesArguments; answer: DuplicateFileScanResult }
  get_duplicate_file_groups: { args: DuplicateGroupPageArguments; answer: DuplicateFileGroupPage }
  delete_analysis_entry_permanently: { args: AnalysisEntryArguments; answer: AnalysisEntryDeleteResult }
  delete_files_permanently: { args: SelectedFilesArguments; answer: PermanentDeleteResult }
  open_analysis_entry: { args: AnalysisEntryArguments; answer: null }
  open_application_log_directory: { args: null; answer: null }
  open_duplicate_file_entry: { args: DuplicateFileEntryArguments; answer: null }
  open_large_file_entry: { args: LargeFileEntryArguments; answer: null }
  reveal_in_file_manager: { args: RevealArguments; answer: null }
  cancel_startup_catalog_scan: { args: null; answer: null }
  cancel_startup_change: { args: null; answer: null }
  execute_startup_change: { args: { planId: unknown; authorizationPrompt: unknown }; answer: unknown; pending: true }
  prepare_startup_change: { args: { selection: unknown }; answer: unknown; pending: true }
  scan_startup_catalog: { args: null; answer: unknown; pending: true }
  cancel_privacy_execution: { args: null; answer: null }
  cancel_privacy_scan: { args: null; answer: null }
  close_privacy_browsers: { args: { request: unknown }; answer: unknown; pending: true }
  execute_privacy: { args: { request: unknown }; answer: unknown; pending: true }
  get_privacy_details: { args: { request: unknown }; answer: unknown; pending: true }
  prepare_privacy_execution: { args: { request: unknown }; answer: unknown; pending: true }
  refresh_privacy_browser_status: { args: { request: unknown }; answer: unknown; pending: true }
  scan_privacy: { args: { request: unknown }; answer: unknown; pending: true }
  cancel_system_settings_scan: { args: null; answer: null }
  execute_system_settings_change: { args: { planId: unknown }; answer: unknown; pending: true }
  open_macos_login_items_settings: { args: null; answer: unknown; pending: true }
  open_privacy_settings: { args: { destination: unknown }; answer: unknown; pending: true }
  open_windows_startup_tool: { args: { tool: unknown }; answer: unknown; pending: true }
  prepare_system_settings_change: { args: { selection: unknown }; answer: unknown; pending: true }
  scan_system_settings: { args: null; answer: unknown; pending: true }
  cancel_system_maintenance_execution: { args: { executionId: unknown }; answer: unknown; pending: true }
  cancel_system_maintenance_scan: { args: null; answer: null }
  execute_system_maintenance: { args: { request: unknown }; answer: unknown; pending: true }
  get_system_maintenance_runtime: { args: null; answer: unknown; pending: true }
  scan_system_maintenance: { args: null; answer: unknown; pending: true }
  discard_feedback_attachments: { args: DiscardFeedbackAttachmentsArguments; answer: null }
  submit_feedback: { args: { request: unknown }; answer: unknown; pending: true }
  clear_history: { args: null; answer: null }
  list_history: { args: null; answer: OperationRecord[] }
  filter_directory_paths: { args: FilterDirectoryPathsArguments; answer: DirectoryFilterResult }
  list_folders: { args: ListFoldersArguments; answer: FolderListing }
}

/** Commands that take a raw request body instead of arguments. */
export interface RawBodyCommands {
  stage_feedback_attachment: { answer: unknown }
}

/** The argument keys each command reads. */
export const COMMAND_ARGUMENT_KEYS = {
  memory_release_applications: [],
  memory_release_open_settings: [],
  memory_release_preferences: [],
  memory_release_save_preferences: ['preferences'],
  monitoring_get_reading: [],
  monitoring_quit_application: ['applicationId'],
  monitoring_refresh: [],
  monitoring_release_memory: [],
  resident_get_autostart: [],
  resident_get_catalogue: [],
  resident_get_display_status: [],
  resident_get_panel_metric: [],
  resident_get_preferences: [],
  resident_hide_panel: [],
  resident_main_ready: [],
  resident_open_main: ['destination'],
  resident_open_panel: [],
  resident_panel_ready: [],
  resident_quit: [],
  resident_save_preferences: ['preferences'],
  resident_select_metric: ['metric'],
  resident_set_autostart: ['enabled'],
  ai_begin: [],
  ai_cancel: ['id'],
  ai_delete_settings: [],
  ai_explain: ['id', 'request', 'metadata', 'expectedMode', 'onDelta'],
  ai_get_configuration: [],
  ai_get_preferences: [],
  ai_get_quota: ['metadata'],
  ai_get_settings: [],
  ai_list_local_models: [],
  ai_save_settings: ['update'],
  ai_set_enabled: ['enabled'],
  acquire_app_update: ['refresh'],
  get_app_distribution: [],
  get_app_update_notice: [],
  cancel_application_leftovers: [],
  cancel_application_uninstall_catalog_scan: [],
  cancel_application_uninstall_execution: [],
  close_application_uninstall_applications: ['request', 'catalogRevision'],
  execute_application_leftovers: ['reviewedItems', 'dryRun', 'deepCleanupOperationId'],
  execute_application_uninstall_batch: ['plan', 'dryRun', 'authorizationPrompt'],
  get_application_icons: ['paths'],
  log_application_uninstall_details: ['applicationId', 'catalogRevision'],
  open_windows_installed_apps: [],
  prepare_application_uninstall_batch: ['selections', 'catalogRevision'],
  remove_application_record: ['applicationId'],
  scan_application_leftovers: [],
  scan_application_uninstall_catalog: [],
  get_file_icons: ['requests'],
  get_system_disk: [],
  list_disks: [],
  cancel_cleanup_execution: [],
  cancel_cleanup_scan: [],
  close_cleanup_applications: ['request'],
  execute_cleanup: ['request', 'scanScope', 'excludedPaths', 'deepCleanupOperationId'],
  scan_cleanup_candidates: ['scanScope', 'excludedPaths'],
  scan_windows_previous_installations_with_privileges: [],
  analyze_path: ['path', 'pathKey', 'refresh', 'excludedPaths'],
  get_analysis_skipped_entries: ['scanId'],
  cancel_analysis: [],
  cancel_large_files: [],
  filter_large_files: ['scanId', 'minimumBytes'],
  find_large_files: ['roots', 'minimumBytes', 'scanMode', 'excludedPaths'],
  cancel_duplicate_files: [],
  delete_duplicate_files_permanently: ['scanId', 'candidates', 'entryKeys'],
  find_duplicate_files: ['locations', 'minimumBytes', 'excludedPaths'],
  get_duplicate_file_groups: ['scanId', 'offset', 'limit'],
  delete_analysis_entry_permanently: ['scanId', 'selectedPath', 'entryKey'],
  delete_files_permanently: ['scanId', 'selectedPaths', 'entryKeys'],
  open_analysis_entry: ['scanId', 'selectedPath', 'entryKey'],
  open_application_log_directory: [],
  open_duplicate_file_entry: ['scanId', 'selectedPath', 'entryKey'],
  open_large_file_entry: ['scanId', 'selectedPath', 'entryKey'],
  reveal_in_file_manager: ['path', 'entryKey', 'scanId', 'source'],
  cancel_startup_catalog_scan: [],
  cancel_startup_change: [],
  execute_startup_change: ['planId', 'authorizationPrompt'],
  prepare_startup_change: ['selection'],
  scan_startup_catalog: [],
  cancel_privacy_execution: [],
  cancel_privacy_scan: [],
  close_privacy_browsers: ['request'],
  execute_privacy: ['request'],
  get_privacy_details: ['request'],
  prepare_privacy_execution: ['request'],
  refresh_privacy_browser_status: ['request'],
  scan_privacy: ['request'],
  cancel_system_settings_scan: [],
  execute_system_settings_change: ['planId'],
  open_macos_login_items_settings: [],
  open_privacy_settings: ['destination'],
  open_windows_startup_tool: ['tool'],
  prepare_system_settings_change: ['selection'],
  scan_system_settings: [],
  cancel_system_maintenance_execution: ['executionId'],
  cancel_system_maintenance_scan: [],
  execute_system_maintenance: ['request'],
  get_system_maintenance_runtime: [],
  scan_system_maintenance: [],
  discard_feedback_attachments: ['tokens'],
  submit_feedback: ['request'],
  clear_history: [],
  list_history: [],
  filter_directory_paths: ['paths'],
  list_folders: ['path'],
} as const satisfies { [C in keyof Commands]: readonly string[] }

/** Each event's payload. */
export interface Events {
  'cleanup-scan-progress': ScanProgressEvent
  'cleanup-execution-progress': CleanupExecutionProgressEvent
  'analysis-progress': ScanProgressEvent
  'large-files-progress': ScanProgressEvent
  'duplicate-files-progress': ScanProgressEvent
  'duplicate-files-groups': DuplicateFileGroupsEvent
  'application-uninstall-progress': ScanProgressEvent
  'application-uninstall-execution-progress': unknown
  'privacy-scan-progress': unknown
  'privacy-execution-progress': unknown
  'system-maintenance-job-updated': unknown
  'app-update-notice': AppUpdateNotice
  'application-menu-open-about': null
  'resident-open-page': Destination
  'resident-display-status': unknown
  'resident-panel-metric': unknown
  'resident-reading': unknown
  'memory-release-preferences': unknown
}
