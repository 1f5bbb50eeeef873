// Generated from the back end's command declarations by tools/command_contract; do not edit.
// Regenerate with: cmake --build build/debug --target command_contract
/* eslint-disable */

export interface ExcludedApplication {
  name: string
  path: string
}

export interface ReleasePreferences {
  schemaVersion: number
  revision: number
  automatic: boolean
  intervalMinutes: number
  thresholdPercent: number
  skipForeground: boolean
  exclusions: ExcludedApplication[]
}

export interface ReleasePreferencesInput {
  schemaVersion: number
  revision: number
  automatic: boolean
  intervalMinutes: number
  thresholdPercent: number
  skipForeground: boolean
  exclusions: ExcludedApplicationInput[]
}

export interface ExcludedApplicationInput {
  name: string
  path: string
}

export interface ResidentReading {
  revision: number
  schemaVersion: number
  observedAtMs: number
  cpu: CpuMetricReading
  memory: MemoryMetricReading
  network: NetworkMetricReading
  disk: DiskMetricReading
  diskIo: DiskIoMetricReading
  interfaces: NetworkInterfaceInfo[]
  volumes: VolumeInfo[]
  cpuHistory: MetricHistoryPoint[]
  networkHistory: MetricHistoryPoint[]
  memoryHistory: MetricHistoryPoint[]
  diskIoHistory: MetricHistoryPoint[]
}

export interface CpuMetricReading {
  status: MetricReadingStatus
  sampledAtMs: number | null
  value: CpuUsage | null
}

export type MetricReadingStatus = 'loading' | 'ready' | 'stale' | 'disconnected' | 'unsupported' | 'failed'

export const MetricReadingStatusValues = ['loading', 'ready', 'stale', 'disconnected', 'unsupported', 'failed'] as const satisfies readonly MetricReadingStatus[]

export interface CpuUsage {
  usedPercent: number
}

export interface MemoryMetricReading {
  status: MetricReadingStatus
  sampledAtMs: number | null
  value: MemoryReading | null
}

export interface MemoryReading {
  schemaVersion: number
  sampledAtMs: number
  memory: MemoryUsage
  processes: MemoryProcessSummary | null
}

export interface MemoryUsage {
  totalBytes: number
  usedBytes: number
  freeBytes: number
  swapUsedBytes: number
  usedPercent: number
}

export interface MemoryProcessSummary {
  applications: MemoryApplication[]
  readableProcessCount: number
  omittedProcessCount: number
}

export interface MemoryApplication {
  id: string
  name: string
  residentBytes: number
  processCount: number
  iconPath: string | null
  isBundle: boolean
  canQuit: boolean
}

export interface NetworkMetricReading {
  status: MetricReadingStatus
  sampledAtMs: number | null
  value: NetworkThroughput | null
}

export interface NetworkThroughput {
  interface: NetworkInterfaceInfo
  receivedBytesPerSecond: number
  transmittedBytesPerSecond: number
  selectionReason: NetworkSelectionReason
}

export interface NetworkInterfaceInfo {
  id: string
  name: string
  kind: NetworkInterfaceKind
  connected: boolean
  physical: boolean
  defaultRouteMetric: number | null
}

export type NetworkInterfaceKind = 'ethernet' | 'wifi' | 'virtual' | 'other'

export const NetworkInterfaceKindValues = ['ethernet', 'wifi', 'virtual', 'other'] as const satisfies readonly NetworkInterfaceKind[]

export type NetworkSelectionReason = 'manual' | 'defaultRoute' | 'physicalFallback' | 'disconnected'

export const NetworkSelectionReasonValues = ['manual', 'defaultRoute', 'physicalFallback', 'disconnected'] as const satisfies readonly NetworkSelectionReason[]

export interface DiskMetricReading {
  status: MetricReadingStatus
  sampledAtMs: number | null
  value: VolumeUsage | null
}

export interface VolumeUsage {
  volume: VolumeInfo
  totalBytes: number
  availableBytes: number
  usedBytes: number
  usedPercent: number
}

export interface VolumeInfo {
  id: string
  name: string
  system: boolean
}

export interface DiskIoMetricReading {
  status: MetricReadingStatus
  sampledAtMs: number | null
  value: DiskIoRates | null
}

export interface DiskIoRates {
  readBytesPerSecond: number
  writtenBytesPerSecond: number
}

export interface MetricHistoryPoint {
  sampledAtMs: number
  primary: number
  secondary: number | null
}

export type ApplicationQuitStatus = 'requested' | 'unavailable' | 'unsupported'

export const ApplicationQuitStatusValues = ['requested', 'unavailable', 'unsupported'] as const satisfies readonly ApplicationQuitStatus[]

export interface MemoryReleaseResult {
  schemaVersion: number
  status: MemoryReleaseStatus
  observedReductionBytes: number | null
}

export type MemoryReleaseStatus = 'completed' | 'cancelled' | 'unsupported' | 'failed' | 'busy'

export const MemoryReleaseStatusValues = ['completed', 'cancelled', 'unsupported', 'failed', 'busy'] as const satisfies readonly MemoryReleaseStatus[]

export type ResidentWindow = 'panel' | 'memorySettings'

export const ResidentWindowValues = ['panel', 'memorySettings'] as const satisfies readonly ResidentWindow[]

export type ResidentDisplayStatus = 'tray' | 'taskbar' | 'noSpace' | 'unsupportedLayout' | 'shellUnavailable'

export const ResidentDisplayStatusValues = ['tray', 'taskbar', 'noSpace', 'unsupportedLayout', 'shellUnavailable'] as const satisfies readonly ResidentDisplayStatus[]

export type MetricId = 'cpu' | 'memory' | 'network' | 'disk'

export const MetricIdValues = ['cpu', 'memory', 'network', 'disk'] as const satisfies readonly MetricId[]

export interface ResidentPreferences {
  schemaVersion: number
  revision: number
  enabled: boolean
  showIcon: boolean
  windowsDisplayMode: WindowsDisplayMode
  taskbarPosition: TaskbarPosition
  taskbarBackground: boolean
  taskbarCompact: boolean
  menuBarCompact: boolean
  usageColors: boolean
  usageWarningPercent: number
  usageCriticalPercent: number
  metrics: DisplayMetric[]
  networkInterface: string | null
  diskVolume: string | null
}

export type WindowsDisplayMode = 'tray' | 'taskbar'

export const WindowsDisplayModeValues = ['tray', 'taskbar'] as const satisfies readonly WindowsDisplayMode[]

export type TaskbarPosition = 'auto' | 'left' | 'right'

export const TaskbarPositionValues = ['auto', 'left', 'right'] as const satisfies readonly TaskbarPosition[]

export interface DisplayMetric {
  id: MetricId
  enabled: boolean
}

export type Destination = 'main' | 'cleanup' | 'applications' | 'settings' | 'about'

export const DestinationValues = ['main', 'cleanup', 'applications', 'settings', 'about'] as const satisfies readonly Destination[]

export interface ResidentPreferencesInput {
  schemaVersion: number
  revision: number
  enabled: boolean
  showIcon: boolean
  windowsDisplayMode: WindowsDisplayMode
  taskbarPosition: TaskbarPosition
  taskbarBackground: boolean
  taskbarCompact: boolean
  menuBarCompact: boolean
  usageColors: boolean
  usageWarningPercent: number
  usageCriticalPercent: number
  metrics: DisplayMetricInput[]
  networkInterface?: string | null
  diskVolume?: string | null
}

export interface DisplayMetricInput {
  id: MetricId
  enabled: boolean
}

export interface AiRequestInput {
  context?: AiContextInput | null
  language: string
}

export interface AiContextInput {
  schemaVersion: number
  platform: AiPlatform
  title: string
  description: string
  subject: AiSubjectInput
}

export type AiPlatform = 'macos' | 'windows' | 'linux' | 'unknown'

export const AiPlatformValues = ['macos', 'windows', 'linux', 'unknown'] as const satisfies readonly AiPlatform[]

export type AiSubjectInput =
  | { module: 'cleanup'; impact: string; bytes: number; itemCount: number; requiresAppClose: boolean; scan: AiCleanupScanInput }
  | { module: 'privacy'; kind: PrivacyDataKind; impact: PrivacyImpact; capability: PrivacyCapabilityState; recommendation: PrivacyRecommendation; timeRange: PrivacyTimeRange; itemCount: number; estimatedBytes: number; requiresBrowserClose: boolean; synchronizationMayPropagate: boolean }
  | { module: 'startup'; entries: AiStartupEntryInput[]; omittedCount: number }
  | { module: 'systemOptimization'; status: AiSystemSettingStatus; selectionKind: AiSystemSettingSelectionKind; diagnostic?: AiSystemSettingDiagnostic | null; riskLevel: AiSystemSettingRiskLevel; hasRecordedOriginalValue: boolean; requiresRestart: boolean; requiresElevation: boolean; pendingTarget?: AiSystemSettingTargetState | null }
  | { module: 'systemMaintenance'; taskId: string; status: AiSystemMaintenanceStatus; riskLevel: AiSystemMaintenanceRiskLevel; requiresRestart: boolean; requiresElevation: boolean; estimatedDurationSeconds: number; diagnostic?: AiSystemMaintenanceDiagnostic | null }

export interface AiCleanupScanInput {
  ruleId: string
  risk: CleanupRisk
  status: ScanItemStatus
  available: boolean
  selectable: boolean
  runningProcesses: string[]
  sources: CleanupSourceDetailInput[]
  sourceCount: number
  sourcesTruncated: boolean
}

export type CleanupRisk = 'safe' | 'recoverable'

export const CleanupRiskValues = ['safe', 'recoverable'] as const satisfies readonly CleanupRisk[]

export type ScanItemStatus = 'found' | 'clean' | 'notApplicable' | 'requiresClose' | 'reviewOnly' | 'limited' | 'requiresElevation'

export const ScanItemStatusValues = ['found', 'clean', 'notApplicable', 'requiresClose', 'reviewOnly', 'limited', 'requiresElevation'] as const satisfies readonly ScanItemStatus[]

export interface CleanupSourceDetailInput {
  path: string
  bytes: number
  fileCount: number
  modifiedAtMs?: number | null
  blockReason?: CleanupSourceBlockReason | null
}

export type CleanupSourceBlockReason = 'requiresClose' | 'incompleteMeasurement' | 'gitTracked' | 'authoredContent' | 'trackingUnknown'

export const CleanupSourceBlockReasonValues = ['requiresClose', 'incompleteMeasurement', 'gitTracked', 'authoredContent', 'trackingUnknown'] as const satisfies readonly CleanupSourceBlockReason[]

export type PrivacyDataKind = 'browsingHistory' | 'downloadHistory' | 'cookies' | 'siteStorage' | 'sitePermissions' | 'sessions' | 'browserCache' | 'searchHistory' | 'websiteIcons' | 'frequentlyVisitedSites' | 'addressBarShortcuts' | 'savedPasswords' | 'autofillData' | 'currentClipboard' | 'clipboardHistory' | 'recentItems' | 'recentApplications' | 'applicationUsageHistory' | 'networkConnectionHistory' | 'folderViewHistory' | 'printerHistory' | 'shellHistory' | 'jumpLists' | 'runDialogHistory' | 'fileDialogHistory' | 'systemSearchHistory' | 'explorerPathHistory' | 'applicationCache' | 'applicationLogs' | 'applicationSessions' | 'editorLocalHistory' | 'recentDocuments' | 'recentProjects' | 'recentConnections' | 'playbackHistory' | 'recentPaths' | 'recentSearches'

export const PrivacyDataKindValues = ['browsingHistory', 'downloadHistory', 'cookies', 'siteStorage', 'sitePermissions', 'sessions', 'browserCache', 'searchHistory', 'websiteIcons', 'frequentlyVisitedSites', 'addressBarShortcuts', 'savedPasswords', 'autofillData', 'currentClipboard', 'clipboardHistory', 'recentItems', 'recentApplications', 'applicationUsageHistory', 'networkConnectionHistory', 'folderViewHistory', 'printerHistory', 'shellHistory', 'jumpLists', 'runDialogHistory', 'fileDialogHistory', 'systemSearchHistory', 'explorerPathHistory', 'applicationCache', 'applicationLogs', 'applicationSessions', 'editorLocalHistory', 'recentDocuments', 'recentProjects', 'recentConnections', 'playbackHistory', 'recentPaths', 'recentSearches'] as const satisfies readonly PrivacyDataKind[]

export type PrivacyImpact = 'low' | 'workflow' | 'signOut' | 'crossDevice' | 'dataLoss' | 'unknown'

export const PrivacyImpactValues = ['low', 'workflow', 'signOut', 'crossDevice', 'dataLoss', 'unknown'] as const satisfies readonly PrivacyImpact[]

export type PrivacyCapabilityState = 'ready' | 'empty' | 'browserRunning' | 'applicationRunning' | 'permissionRequired' | 'unsupported' | 'schemaUnsupported' | 'unavailable' | 'temporaryFolderUnavailable'

export const PrivacyCapabilityStateValues = ['ready', 'empty', 'browserRunning', 'applicationRunning', 'permissionRequired', 'unsupported', 'schemaUnsupported', 'unavailable', 'temporaryFolderUnavailable'] as const satisfies readonly PrivacyCapabilityState[]

export type PrivacyRecommendation = 'recommended' | 'manual' | 'reviewOnly' | 'unsupported'

export const PrivacyRecommendationValues = ['recommended', 'manual', 'reviewOnly', 'unsupported'] as const satisfies readonly PrivacyRecommendation[]

export type PrivacyTimeRange = 'lastHour' | 'today' | 'lastSevenDays' | 'allTime'

export const PrivacyTimeRangeValues = ['lastHour', 'today', 'lastSevenDays', 'allTime'] as const satisfies readonly PrivacyTimeRange[]

export interface AiStartupEntryInput {
  name: string
  identity: AiStartupIdentityInput
  sourceKind: AiStartupSourceKind
  triggers: AiStartupTrigger[]
  configuredState: AiStartupConfiguredState
  runtimeState: AiStartupRuntimeState
  controlCapability: AiStartupControlCapability
  diagnostics: AiStartupDiagnosticCode[]
  removalSupported: boolean
}

export interface AiStartupIdentityInput {
  applicationName: string
  publisher: string
  executableName: string
  executablePath: string
  configurationPath: string
  description: string
  version: string
  trust: AiStartupTrustState
}

export type AiStartupTrustState = 'system' | 'verified' | 'invalid' | 'unsigned' | 'unknown'

export const AiStartupTrustStateValues = ['system', 'verified', 'invalid', 'unsigned', 'unknown'] as const satisfies readonly AiStartupTrustState[]

export type AiStartupSourceKind = 'registryRun' | 'startupFolder' | 'scheduledTask' | 'service' | 'packagedStartupTask' | 'launchAgent' | 'launchDaemon' | 'loginItem' | 'backgroundTask' | 'embeddedItem' | 'advancedAutoRun'

export const AiStartupSourceKindValues = ['registryRun', 'startupFolder', 'scheduledTask', 'service', 'packagedStartupTask', 'launchAgent', 'launchDaemon', 'loginItem', 'backgroundTask', 'embeddedItem', 'advancedAutoRun'] as const satisfies readonly AiStartupSourceKind[]

export type AiStartupTrigger = 'boot' | 'userLogon' | 'scheduled' | 'event' | 'keepAlive' | 'shellLoad' | 'applicationLaunch' | 'unknown'

export const AiStartupTriggerValues = ['boot', 'userLogon', 'scheduled', 'event', 'keepAlive', 'shellLoad', 'applicationLaunch', 'unknown'] as const satisfies readonly AiStartupTrigger[]

export type AiStartupConfiguredState = 'enabled' | 'disabled' | 'unknown' | 'notApplicable'

export const AiStartupConfiguredStateValues = ['enabled', 'disabled', 'unknown', 'notApplicable'] as const satisfies readonly AiStartupConfiguredState[]

export type AiStartupRuntimeState = 'running' | 'stopped' | 'loaded' | 'unloaded' | 'unknown'

export const AiStartupRuntimeStateValues = ['running', 'stopped', 'loaded', 'unloaded', 'unknown'] as const satisfies readonly AiStartupRuntimeState[]

export type AiStartupControlCapability = 'toggleable' | 'elevationRequired' | 'removeOnly' | 'systemManaged' | 'policyManaged' | 'viewOnly'

export const AiStartupControlCapabilityValues = ['toggleable', 'elevationRequired', 'removeOnly', 'systemManaged', 'policyManaged', 'viewOnly'] as const satisfies readonly AiStartupControlCapability[]

export type AiStartupDiagnosticCode = 'accessDenied' | 'invalidData' | 'missingIdentity' | 'missingTarget' | 'stateUnavailable' | 'unsupportedFormat'

export const AiStartupDiagnosticCodeValues = ['accessDenied', 'invalidData', 'missingIdentity', 'missingTarget', 'stateUnavailable', 'unsupportedFormat'] as const satisfies readonly AiStartupDiagnosticCode[]

export type AiSystemSettingStatus = 'recommended' | 'optimized' | 'unavailable'

export const AiSystemSettingStatusValues = ['recommended', 'optimized', 'unavailable'] as const satisfies readonly AiSystemSettingStatus[]

export type AiSystemSettingSelectionKind = 'oneClick' | 'custom'

export const AiSystemSettingSelectionKindValues = ['oneClick', 'custom'] as const satisfies readonly AiSystemSettingSelectionKind[]

export type AiSystemSettingDiagnostic = 'accessDenied' | 'invalidData' | 'unsupported' | 'stateUnavailable'

export const AiSystemSettingDiagnosticValues = ['accessDenied', 'invalidData', 'unsupported', 'stateUnavailable'] as const satisfies readonly AiSystemSettingDiagnostic[]

export type AiSystemSettingRiskLevel = 'standard' | 'caution' | 'high'

export const AiSystemSettingRiskLevelValues = ['standard', 'caution', 'high'] as const satisfies readonly AiSystemSettingRiskLevel[]

export type AiSystemSettingTargetState = 'optimized' | 'default'

export const AiSystemSettingTargetStateValues = ['optimized', 'default'] as const satisfies readonly AiSystemSettingTargetState[]

export type AiSystemMaintenanceStatus = 'healthy' | 'recommended' | 'available' | 'unavailable'

export const AiSystemMaintenanceStatusValues = ['healthy', 'recommended', 'available', 'unavailable'] as const satisfies readonly AiSystemMaintenanceStatus[]

export type AiSystemMaintenanceRiskLevel = 'standard' | 'caution'

export const AiSystemMaintenanceRiskLevelValues = ['standard', 'caution'] as const satisfies readonly AiSystemMaintenanceRiskLevel[]

export type AiSystemMaintenanceDiagnostic = 'accessDenied' | 'applicationRunning' | 'checkFailed' | 'componentUnavailable' | 'toolUnavailable' | 'unsupportedVersion'

export const AiSystemMaintenanceDiagnosticValues = ['accessDenied', 'applicationRunning', 'checkFailed', 'componentUnavailable', 'toolUnavailable', 'unsupportedVersion'] as const satisfies readonly AiSystemMaintenanceDiagnostic[]

export interface AiClientMetadataInput {
  installId: string
  appVersion: string
  locale: string
  distribution: string
  osVersion: string
  timezone: string
}

export type AiServiceMode = 'free' | 'custom'

export const AiServiceModeValues = ['free', 'custom'] as const satisfies readonly AiServiceMode[]

export interface AiTokenUsage {
  promptTokens: number | null
  completionTokens: number | null
}

export interface AiConfigurationView {
  configuration: AiConfiguration | null
  freeAvailable: boolean
}

export interface AiConfiguration {
  schemaVersion: number
  mode: AiServiceMode
  freeConsent: boolean
  endpoint: string
  model: string
  apiKey: string
  reasoning: ReasoningMode
  temperature?: number | null
  maxTokens?: number | null
}

export type ReasoningMode = 'default' | 'disabled'

export const ReasoningModeValues = ['default', 'disabled'] as const satisfies readonly ReasoningMode[]

export interface AiPreferences {
  schemaVersion: number
  enabled: boolean
}

export interface AiQuota {
  available: boolean
  unavailableReason: string | null
  dailyLimit: number
  remaining: number
  cooldownSeconds: number
  nextAllowedAt: string
  resetAt: string
  serverTime: string
  activeRequests: number
  maxConcurrentRequests: number
  policyVersion: string
  promptVersion: string
}

export interface AiSettingsView {
  schemaVersion: number
  mode: AiServiceMode
  freeConsent: boolean
  freeAvailable: boolean
  endpoint: string
  model: string
  hasKey: boolean
  reasoning: ReasoningMode
  temperature: number | null
  maxTokens: number | null
}

export interface AiLocalModel {
  provider: AiLocalModelProvider
  name: string
  tag: string | null
  installedBytes: number
}

export type AiLocalModelProvider = 'ollama' | 'openAiCompatible'

export const AiLocalModelProviderValues = ['ollama', 'openAiCompatible'] as const satisfies readonly AiLocalModelProvider[]

export interface AiConfigurationUpdateInput {
  mode: AiServiceMode
  freeConsent: boolean
  endpoint: string
  model: string
  apiKey?: string | null
  reasoning: ReasoningMode
  temperature?: number | null
  maxTokens?: number | null
}

export interface AppUpdateAcquisition {
  schemaVersion: number
  update: AppUpdateMetadata | null
}

export interface AppUpdateMetadata {
  rid: number
  currentVersion: string
  version: string
  date: string | null
  body: string | null
  rawJson: unknown
}

export interface AppUpdateNotice {
  schemaVersion: number
  revision: number
  version: string | null
  checked: boolean
}

export interface ProjectLinks {
  website: string | null
  sourceRepository: string | null
  issueTracker: string | null
  license: string | null
  updateService: string | null
}

export interface ApplicationUninstallCloseRequestInput {
  applicationIds: string[]
  mode: ApplicationCloseMode
}

export type ApplicationCloseMode = 'graceful' | 'force'

export const ApplicationCloseModeValues = ['graceful', 'force'] as const satisfies readonly ApplicationCloseMode[]

export interface ApplicationUninstallCloseResult {
  closeResult: ApplicationCloseResult
  catalog: ApplicationUninstallCatalog
  manualCloseApplicationIds: string[]
}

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

export interface ApplicationUninstallCatalog {
  schemaVersion: number
  scannedAtMs: number
  supported: boolean
  executionSupported: boolean
  catalogActionable: boolean
  inventoryComplete: boolean
  catalogRevision: string | null
  candidates: ApplicationUninstallCandidate[]
  readyCount: number
  blockedCount: number
  hiddenCount: number
  relatedDirectoryCount: number
  relatedPathScanElapsedMs: number
  elapsedMs: number
}

export interface ApplicationUninstallCandidate {
  applicationId: string
  primaryIdentifier: string
  sourceIdentities: ApplicationSourceIdentity[]
  systemKind: ApplicationSystemKind
  name: string
  version: string | null
  publisher: string | null
  estimatedBytes: number
  lastUsedAtMs: number | null
  installedAtMs: number | null
  platform: ApplicationPlatform
  installerKind: ApplicationInstallerKind | null
  executionMode: ApplicationUninstallExecutionMode | null
  capability: ApplicationUninstallCapability
  recordState: ApplicationRecordState
  uninstallDiagnostic: ApplicationUninstallDiagnostic | null
  applicationPath: string | null
  possibleRelatedPaths: string[]
  iconPath: string | null
  runningProcesses: string[]
  totalBytes: number
  defaultSelectedBytes: number
  associatedDataComplete: boolean
  components: ApplicationUninstallComponent[]
}

export interface ApplicationSourceIdentity {
  source: ApplicationIdentitySource
  identifier: string
}

export type ApplicationIdentitySource = 'macosBundle' | 'windowsRegistry' | 'windowsMsi' | 'windowsAppx' | 'winget' | 'steam' | 'scoop' | 'chocolatey' | 'linuxApt' | 'linuxSnap' | 'linuxFlatpak' | 'linuxPacman'

export const ApplicationIdentitySourceValues = ['macosBundle', 'windowsRegistry', 'windowsMsi', 'windowsAppx', 'winget', 'steam', 'scoop', 'chocolatey', 'linuxApt', 'linuxSnap', 'linuxFlatpak', 'linuxPacman'] as const satisfies readonly ApplicationIdentitySource[]

export type ApplicationSystemKind = 'unclassified' | 'windowsSystemPackage' | 'windowsBuiltinApp' | 'windowsSharedPackage' | 'sharedRuntime'

export const ApplicationSystemKindValues = ['unclassified', 'windowsSystemPackage', 'windowsBuiltinApp', 'windowsSharedPackage', 'sharedRuntime'] as const satisfies readonly ApplicationSystemKind[]

export type ApplicationPlatform = 'macosBundle' | 'windowsRegistry' | 'linuxPackage'

export const ApplicationPlatformValues = ['macosBundle', 'windowsRegistry', 'linuxPackage'] as const satisfies readonly ApplicationPlatform[]

export type ApplicationInstallerKind = 'windowsMsi' | 'windowsAppx' | 'windowsScoop' | 'windowsChocolatey' | 'windowsRegistered'

export const ApplicationInstallerKindValues = ['windowsMsi', 'windowsAppx', 'windowsScoop', 'windowsChocolatey', 'windowsRegistered'] as const satisfies readonly ApplicationInstallerKind[]

export type ApplicationUninstallExecutionMode = 'silent' | 'interactive' | 'externalClient'

export const ApplicationUninstallExecutionModeValues = ['silent', 'interactive', 'externalClient'] as const satisfies readonly ApplicationUninstallExecutionMode[]

export type ApplicationUninstallCapability = 'ready' | 'applicationRunning' | 'requiresElevation' | 'protectedApplication' | 'viewOnly' | 'uninstallerRunning'

export const ApplicationUninstallCapabilityValues = ['ready', 'applicationRunning', 'requiresElevation', 'protectedApplication', 'viewOnly', 'uninstallerRunning'] as const satisfies readonly ApplicationUninstallCapability[]

export type ApplicationRecordState = 'installed' | 'orphanedRegistration'

export const ApplicationRecordStateValues = ['installed', 'orphanedRegistration'] as const satisfies readonly ApplicationRecordState[]

export type ApplicationUninstallDiagnostic = 'commandMissing' | 'commandUnreadable' | 'invalidCommand' | 'relativeExecutable' | 'unresolvedEnvironment' | 'executableMissing' | 'executableAccessDenied' | 'executableProbeFailed' | 'invalidExecutable' | 'unsupportedCommandHost' | 'registrationConflict'

export const ApplicationUninstallDiagnosticValues = ['commandMissing', 'commandUnreadable', 'invalidCommand', 'relativeExecutable', 'unresolvedEnvironment', 'executableMissing', 'executableAccessDenied', 'executableProbeFailed', 'invalidExecutable', 'unsupportedCommandHost', 'registrationConflict'] as const satisfies readonly ApplicationUninstallDiagnostic[]

export interface ApplicationUninstallComponent {
  componentId: string
  kind: ApplicationUninstallComponentKind
  risk: ApplicationComponentRisk
  path: string | null
  bytes: number
  fileCount: number
  defaultSelected: boolean
}

export type ApplicationUninstallComponentKind = 'applicationBinary' | 'nativeInstaller' | 'cache' | 'applicationSupport' | 'preferences' | 'logs' | 'savedState' | 'sandboxContainer' | 'webData'

export const ApplicationUninstallComponentKindValues = ['applicationBinary', 'nativeInstaller', 'cache', 'applicationSupport', 'preferences', 'logs', 'savedState', 'sandboxContainer', 'webData'] as const satisfies readonly ApplicationUninstallComponentKind[]

export type ApplicationComponentRisk = 'required' | 'rebuildable' | 'userData'

export const ApplicationComponentRiskValues = ['required', 'rebuildable', 'userData'] as const satisfies readonly ApplicationComponentRisk[]

export interface ApplicationLeftoverPlanItemInput {
  candidateId: string
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationLeftoverExecutionResult {
  planId: string
  expectedBytes: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  dryRun: boolean
  actions: ApplicationLeftoverActionResult[]
  historySaved: boolean
}

export interface ApplicationLeftoverActionResult {
  candidateId: string
  applicationIdentifier: string
  applicationName: string
  status: ApplicationActionStatus
  reason: ApplicationLeftoverFailureReason | null
  expectedBytes: number
  releasedBytes: number
  path: string
}

export type ApplicationActionStatus = 'previewed' | 'completed' | 'cancelled' | 'failed' | 'notReached' | 'stillRunning'

export const ApplicationActionStatusValues = ['previewed', 'completed', 'cancelled', 'failed', 'notReached', 'stillRunning'] as const satisfies readonly ApplicationActionStatus[]

export type ApplicationLeftoverFailureReason = 'candidateChanged' | 'ownerReappeared' | 'applicationRunning' | 'permanentDeleteFailed'

export const ApplicationLeftoverFailureReasonValues = ['candidateChanged', 'ownerReappeared', 'applicationRunning', 'permanentDeleteFailed'] as const satisfies readonly ApplicationLeftoverFailureReason[]

export interface ApplicationUninstallBatchPlanInput {
  schemaVersion: number
  batchId: string
  batchHash: string
  createdAtMs: number
  catalogRevision: string
  plans: ApplicationUninstallPlanInput[]
  expectedBytes: number
}

export interface ApplicationUninstallPlanInput {
  schemaVersion: number
  planId: string
  planHash: string
  createdAtMs: number
  applicationId: string
  catalogRevision: string
  items: ApplicationUninstallPlanItemInput[]
  expectedBytes: number
}

export interface ApplicationUninstallPlanItemInput {
  componentId: string
  kind: ApplicationUninstallComponentKind
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationUninstallBatchResult {
  batchId: string
  expectedBytes: number
  previewedBytes: number
  releasedBytes: number
  selectedApplicationCount: number
  previewedApplicationCount: number
  affectedApplicationCount: number
  failedApplicationCount: number
  previewedItemCount: number
  affectedItemCount: number
  failedItemCount: number
  releasedBytesIsEstimate: boolean
  restartRequired: boolean
  dryRun: boolean
  results: ApplicationUninstallPlanResult[]
}

export interface ApplicationUninstallPlanResult {
  planId: string
  applicationId: string
  applicationName: string | null
  expectedBytes: number
  previewedBytes: number
  releasedBytes: number
  previewedItemCount: number
  affectedItemCount: number
  failedItemCount: number
  releasedBytesIsEstimate: boolean
  restartRequired: boolean
  dryRun: boolean
  actions: ApplicationUninstallActionResult[]
  historySaved: boolean
}

export interface ApplicationUninstallActionResult {
  componentId: string
  kind: ApplicationUninstallComponentKind
  status: ApplicationActionStatus
  reason: ApplicationUninstallFailureReason | null
  expectedBytes: number
  releasedBytes: number
  uninstaller?: UninstallerProcess | null
}

export type ApplicationUninstallFailureReason = 'applicationUnavailable' | 'applicationRunning' | 'processStateUnavailable' | 'catalogChanged' | 'componentUnavailable' | 'componentChanged' | 'unsupportedExecutor' | 'executionAborted' | 'externalUninstallerContinuing' | 'permanentDeleteFailed' | 'recoveryRequired' | 'nativeInstallerFailed' | 'removalUnconfirmed' | 'nativeInstallerFailedAfterRemoval' | 'verificationFailed'

export const ApplicationUninstallFailureReasonValues = ['applicationUnavailable', 'applicationRunning', 'processStateUnavailable', 'catalogChanged', 'componentUnavailable', 'componentChanged', 'unsupportedExecutor', 'executionAborted', 'externalUninstallerContinuing', 'permanentDeleteFailed', 'recoveryRequired', 'nativeInstallerFailed', 'removalUnconfirmed', 'nativeInstallerFailedAfterRemoval', 'verificationFailed'] as const satisfies readonly ApplicationUninstallFailureReason[]

export interface UninstallerProcess {
  pid: number
  startTime: number
  executable: string
}

export interface ApplicationIconData {
  path: string
  dataUrl: string
}

export interface ApplicationUninstallBatchSelectionInput {
  applicationId: string
  componentIds: string[]
}

export interface ApplicationUninstallBatchPreparation {
  plan: ApplicationUninstallBatchPlan
  preview: ApplicationUninstallBatchResult
}

export interface ApplicationUninstallBatchPlan {
  schemaVersion: number
  batchId: string
  batchHash: string
  createdAtMs: number
  catalogRevision: string
  plans: ApplicationUninstallPlan[]
  expectedBytes: number
}

export interface ApplicationUninstallPlan {
  schemaVersion: number
  planId: string
  planHash: string
  createdAtMs: number
  applicationId: string
  catalogRevision: string
  items: ApplicationUninstallPlanItem[]
  expectedBytes: number
}

export interface ApplicationUninstallPlanItem {
  componentId: string
  kind: ApplicationUninstallComponentKind
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationLeftoverScanResult {
  schemaVersion: number
  scannedAtMs: number
  supported: boolean
  inventoryComplete: boolean
  accessLimited: boolean
  candidates: ApplicationLeftoverCandidate[]
  totalBytes: number
  totalFileCount: number
  skippedCount: number
  elapsedMs: number
}

export interface ApplicationLeftoverCandidate {
  candidateId: string
  applicationIdentifier: string
  applicationName: string
  source: ApplicationLeftoverSource
  path: string
  bytes: number
  fileCount: number
  modifiedAtMs: number | null
  confidence: ApplicationLeftoverConfidence
  defaultSelected: boolean
  evidence: ApplicationLeftoverEvidence[]
  snapshotFingerprint: string
  sharedWith: string | null
}

export type ApplicationLeftoverSource = 'sandboxContainer' | 'applicationSupport' | 'preferences' | 'logs' | 'savedState' | 'webData' | 'applicationScripts'

export const ApplicationLeftoverSourceValues = ['sandboxContainer', 'applicationSupport', 'preferences', 'logs', 'savedState', 'webData', 'applicationScripts'] as const satisfies readonly ApplicationLeftoverSource[]

export type ApplicationLeftoverConfidence = 'high' | 'low'

export const ApplicationLeftoverConfidenceValues = ['high', 'low'] as const satisfies readonly ApplicationLeftoverConfidence[]

export type ApplicationLeftoverEvidence = 'containerMetadataVerified' | 'formerBundleMissing' | 'installedOwnerAbsent' | 'exactIdentifierAssociation' | 'filesystemSnapshotComplete'

export const ApplicationLeftoverEvidenceValues = ['containerMetadataVerified', 'formerBundleMissing', 'installedOwnerAbsent', 'exactIdentifierAssociation', 'filesystemSnapshotComplete'] as const satisfies readonly ApplicationLeftoverEvidence[]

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

export interface CustomCleanupRootRefusal {
  path: string
  reason: string
  protection: CustomRootProtection | null
}

export type CustomRootProtection = 'home' | 'userFolder' | 'sharedTemporary' | 'holdsHome' | 'holdsSharedTemporary' | 'system'

export const CustomRootProtectionValues = ['home', 'userFolder', 'sharedTemporary', 'holdsHome', 'holdsSharedTemporary', 'system'] as const satisfies readonly CustomRootProtection[]

export interface CleanupApplicationCloseRequestInput {
  ruleIds: string[]
  mode: ApplicationCloseMode
}

export interface CleanupRequestInput {
  ruleIds: string[]
  dryRun: boolean
  projectRoots?: string[]
  sourceSelections?: CleanupSourceSelectionInput[]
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
  | { mode: 'custom'; rules: CustomCleanupRuleInput[]; includeStandardRules?: boolean; scanId?: number | null }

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
  leftOutRoots: CleanupLeftOutRoot[]
}

export type CleanupActionKind = 'delete' | 'command' | 'optimize'

export const CleanupActionKindValues = ['delete', 'command', 'optimize'] as const satisfies readonly CleanupActionKind[]

export type CleanupActionStatus = 'blocked' | 'previewed' | 'completed' | 'partial' | 'failed' | 'notReached' | 'cutShort'

export const CleanupActionStatusValues = ['blocked', 'previewed', 'completed', 'partial', 'failed', 'notReached', 'cutShort'] as const satisfies readonly CleanupActionStatus[]

export type CleanupReasonCode = 'cancelled' | 'runningProcesses' | 'itemsSkipped' | 'requiredToolUnavailable' | 'preflightFailed' | 'executionFailed' | 'verificationFailed' | 'cleanerUnavailable' | 'mountedFileSystem'

export const CleanupReasonCodeValues = ['cancelled', 'runningProcesses', 'itemsSkipped', 'requiredToolUnavailable', 'preflightFailed', 'executionFailed', 'verificationFailed', 'cleanerUnavailable', 'mountedFileSystem'] as const satisfies readonly CleanupReasonCode[]

export interface CleanupLeftOutRoot {
  path: string
  reason: LeftOutRootReason
}

export type LeftOutRootReason = 'linked' | 'notAFolder' | 'leadsToRefusedPlace' | 'inUse'

export const LeftOutRootReasonValues = ['linked', 'notAFolder', 'leadsToRefusedPlace', 'inUse'] as const satisfies readonly LeftOutRootReason[]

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

export type OperationOutcome = 'completed' | 'completedWithWarnings' | 'cancelled' | 'interrupted'

export const OperationOutcomeValues = ['completed', 'completedWithWarnings', 'cancelled', 'interrupted'] as const satisfies readonly OperationOutcome[]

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

export interface FileCleanupOperationDetails {
  items: FileCleanupHistoryItem[]
  omittedItemCount: number
}

export interface FileCleanupHistoryItem {
  path: string
  status: FileCleanupStatus
  key?: string | null
  reason?: string | null
}

export type FileCleanupStatus = 'deleted' | 'failed' | 'notReached'

export const FileCleanupStatusValues = ['deleted', 'failed', 'notReached'] as const satisfies readonly FileCleanupStatus[]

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

export type HistoryItemStatus = 'changed' | 'unchanged' | 'failed' | 'notReached' | 'cutShort'

export const HistoryItemStatusValues = ['changed', 'unchanged', 'failed', 'notReached', 'cutShort'] as const satisfies readonly HistoryItemStatus[]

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

export interface PrivacyCleanupHistoryItem {
  sourceId: string
  kind: PrivacyDataKind
  affectedItemCount: number
  status: PrivacyClearStatus
  failureReason: string | null
  sourceName: string | null
  profileName: string | null
  leftItemCount: number
  leftReason: string | null
}

export type PrivacyClearStatus = 'cleared' | 'unchanged' | 'failed' | 'cancelled' | 'notReached' | 'cutShort'

export const PrivacyClearStatusValues = ['cleared', 'unchanged', 'failed', 'cancelled', 'notReached', 'cutShort'] as const satisfies readonly PrivacyClearStatus[]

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
  leftOutRoots: CleanupLeftOutRoot[]
  reason: CleanupItemReason | null
}

export type CleanupCategory = 'custom' | 'system' | 'browser' | 'application' | 'development' | 'project' | 'xcode' | 'applicationOptimization' | 'ai' | 'container'

export const CleanupCategoryValues = ['custom', 'system', 'browser', 'application', 'development', 'project', 'xcode', 'applicationOptimization', 'ai', 'container'] as const satisfies readonly CleanupCategory[]

export type CleanupRuleGroup = 'custom' | 'system' | 'userCache' | 'browser' | 'application' | 'development' | 'project' | 'xcode' | 'applicationOptimization' | 'ai' | 'container'

export const CleanupRuleGroupValues = ['custom', 'system', 'userCache', 'browser', 'application', 'development', 'project', 'xcode', 'applicationOptimization', 'ai', 'container'] as const satisfies readonly CleanupRuleGroup[]

export interface CleanupSourceDetail {
  path: string
  bytes: number
  fileCount: number
  modifiedAtMs: number | null
  blockReason: CleanupSourceBlockReason | null
}

export type CleanupItemReason = 'dockerNotRunning'

export const CleanupItemReasonValues = ['dockerNotRunning'] as const satisfies readonly CleanupItemReason[]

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
  childCount: number
  fileCount: number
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
  deleteRefusal: RemovalRefusal | null
}

export type RemovalRefusal = 'otherUsersFile' | 'noPermission'

export const RemovalRefusalValues = ['otherUsersFile', 'noPermission'] as const satisfies readonly RemovalRefusal[]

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
  historySaved: boolean
}

export interface PermanentDeleteFailure {
  path: string
  message: string
  refusal: RemovalRefusal | null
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
  groupExtensions: DuplicateGroupExtensionCount[]
  groups: DuplicateFileGroup[]
}

export interface DuplicateGroupExtensionCount {
  extension: string
  groupCount: number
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

export type RevealSource = 'analysis' | 'largeFiles' | 'duplicateFiles' | 'monitoring'

export const RevealSourceValues = ['analysis', 'largeFiles', 'duplicateFiles', 'monitoring'] as const satisfies readonly RevealSource[]

export interface StartupChangeResult {
  planId: string
  changedCount: number
  failedCount: number
  items: StartupChangeItemResult[]
  catalog: StartupCatalog | null
  historySaved: boolean
}

export interface StartupChangeItemResult {
  itemId: string
  status: StartupChangeStatus
  configuredState: StartupConfiguredState
  verified: boolean
  failureReason: StartupChangeFailureReason | null
}

export type StartupChangeStatus = 'changed' | 'unchanged' | 'failed'

export const StartupChangeStatusValues = ['changed', 'unchanged', 'failed'] as const satisfies readonly StartupChangeStatus[]

export type StartupConfiguredState = 'enabled' | 'disabled' | 'unknown' | 'notApplicable'

export const StartupConfiguredStateValues = ['enabled', 'disabled', 'unknown', 'notApplicable'] as const satisfies readonly StartupConfiguredState[]

export type StartupChangeFailureReason = 'itemChanged' | 'permissionDenied' | 'userCancelled' | 'unsupported' | 'verificationFailed' | 'platformFailure'

export const StartupChangeFailureReasonValues = ['itemChanged', 'permissionDenied', 'userCancelled', 'unsupported', 'verificationFailed', 'platformFailure'] as const satisfies readonly StartupChangeFailureReason[]

export interface StartupCatalog {
  schemaVersion: number
  scanId: string
  catalogRevision: string
  scannedAtMs: number
  complete: boolean
  artifacts: StartupArtifact[]
  groups: StartupGroup[]
  coverage: StartupSourceCoverage[]
  summary: StartupCatalogSummary
  elapsedMs: number
}

export interface StartupArtifact {
  itemId: string
  sourceId: string
  sourceKind: StartupSourceKind
  scope: StartupScope
  triggers: StartupTrigger[]
  displayName: string
  configurationPath: string | null
  target: StartupTarget
  ownerName: string | null
  publisher: string | null
  summary: string | null
  summarySource: StartupSummarySource
  version: string | null
  iconPath: string | null
  identityConfidence: StartupIdentityConfidence
  configuredState: StartupConfiguredState
  runtimeState: StartupRuntimeState
  controlCapability: StartupControlCapability
  trust: StartupTrustState
  modifiedAtMs: number | null
  diagnostics: StartupDiagnosticCode[]
  removalSupported: boolean
  removableOrphan: boolean
}

export type StartupSourceKind = 'registryRun' | 'startupFolder' | 'scheduledTask' | 'service' | 'packagedStartupTask' | 'launchAgent' | 'launchDaemon' | 'loginItem' | 'backgroundTask' | 'embeddedItem' | 'advancedAutoRun'

export const StartupSourceKindValues = ['registryRun', 'startupFolder', 'scheduledTask', 'service', 'packagedStartupTask', 'launchAgent', 'launchDaemon', 'loginItem', 'backgroundTask', 'embeddedItem', 'advancedAutoRun'] as const satisfies readonly StartupSourceKind[]

export type StartupScope = 'currentUser' | 'user' | 'allUsers' | 'machine' | 'system'

export const StartupScopeValues = ['currentUser', 'user', 'allUsers', 'machine', 'system'] as const satisfies readonly StartupScope[]

export type StartupTrigger = 'boot' | 'userLogon' | 'scheduled' | 'event' | 'keepAlive' | 'shellLoad' | 'applicationLaunch' | 'unknown'

export const StartupTriggerValues = ['boot', 'userLogon', 'scheduled', 'event', 'keepAlive', 'shellLoad', 'applicationLaunch', 'unknown'] as const satisfies readonly StartupTrigger[]

export interface StartupTarget {
  kind: StartupTargetKind
  path: string | null
  executableName: string | null
  arguments: string[]
}

export type StartupTargetKind = 'executable' | 'application' | 'script' | 'service' | 'task' | 'other' | 'unknown'

export const StartupTargetKindValues = ['executable', 'application', 'script', 'service', 'task', 'other', 'unknown'] as const satisfies readonly StartupTargetKind[]

export type StartupSummarySource = 'serviceDescription' | 'taskDescription' | 'packageManifest' | 'versionInfo' | 'bundleMetadata' | 'sourceLabel' | 'unavailable'

export const StartupSummarySourceValues = ['serviceDescription', 'taskDescription', 'packageManifest', 'versionInfo', 'bundleMetadata', 'sourceLabel', 'unavailable'] as const satisfies readonly StartupSummarySource[]

export type StartupIdentityConfidence = 'exact' | 'strong' | 'probable' | 'unresolved'

export const StartupIdentityConfidenceValues = ['exact', 'strong', 'probable', 'unresolved'] as const satisfies readonly StartupIdentityConfidence[]

export type StartupRuntimeState = 'running' | 'stopped' | 'loaded' | 'unloaded' | 'unknown'

export const StartupRuntimeStateValues = ['running', 'stopped', 'loaded', 'unloaded', 'unknown'] as const satisfies readonly StartupRuntimeState[]

export type StartupControlCapability = 'toggleable' | 'elevationRequired' | 'removeOnly' | 'systemManaged' | 'policyManaged' | 'viewOnly'

export const StartupControlCapabilityValues = ['toggleable', 'elevationRequired', 'removeOnly', 'systemManaged', 'policyManaged', 'viewOnly'] as const satisfies readonly StartupControlCapability[]

export type StartupTrustState = 'system' | 'verified' | 'invalid' | 'unsigned' | 'unknown'

export const StartupTrustStateValues = ['system', 'verified', 'invalid', 'unsigned', 'unknown'] as const satisfies readonly StartupTrustState[]

export type StartupDiagnosticCode = 'accessDenied' | 'invalidData' | 'missingIdentity' | 'missingTarget' | 'stateUnavailable' | 'unsupportedFormat'

export const StartupDiagnosticCodeValues = ['accessDenied', 'invalidData', 'missingIdentity', 'missingTarget', 'stateUnavailable', 'unsupportedFormat'] as const satisfies readonly StartupDiagnosticCode[]

export interface StartupGroup {
  groupId: string
  name: string
  publisher: string | null
  summary: string | null
  summarySource: StartupSummarySource
  version: string | null
  iconPath: string | null
  identityConfidence: StartupIdentityConfidence
  itemIds: string[]
  sourceKinds: StartupSourceKind[]
  triggers: StartupTrigger[]
  scopes: StartupScope[]
  configuredState: StartupGroupConfiguredState
  controlState: StartupGroupControlState
  systemItem: boolean
}

export type StartupGroupConfiguredState = 'allEnabled' | 'partiallyEnabled' | 'allDisabled' | 'unknown'

export const StartupGroupConfiguredStateValues = ['allEnabled', 'partiallyEnabled', 'allDisabled', 'unknown'] as const satisfies readonly StartupGroupConfiguredState[]

export type StartupGroupControlState = 'allToggleable' | 'requiresElevation' | 'partiallyManageable' | 'viewOnly'

export const StartupGroupControlStateValues = ['allToggleable', 'requiresElevation', 'partiallyManageable', 'viewOnly'] as const satisfies readonly StartupGroupControlState[]

export interface StartupSourceCoverage {
  sourceId: string
  required: boolean
  status: StartupCoverageStatus
  reason: StartupCoverageReason | null
  itemCount: number
  elapsedMs: number
}

export type StartupCoverageStatus = 'complete' | 'partial' | 'unavailable' | 'failed' | 'cancelled'

export const StartupCoverageStatusValues = ['complete', 'partial', 'unavailable', 'failed', 'cancelled'] as const satisfies readonly StartupCoverageStatus[]

export type StartupCoverageReason = 'accessDenied' | 'apiUnavailable' | 'cancelled' | 'invalidData' | 'notImplemented' | 'stateUnavailable' | 'unsupportedOperatingSystem'

export const StartupCoverageReasonValues = ['accessDenied', 'apiUnavailable', 'cancelled', 'invalidData', 'notImplemented', 'stateUnavailable', 'unsupportedOperatingSystem'] as const satisfies readonly StartupCoverageReason[]

export interface StartupCatalogSummary {
  itemCount: number
  groupCount: number
  enabledCount: number
  disabledCount: number
  unknownStateCount: number
  elevationRequiredCount: number
  systemItemCount: number
}

export interface StartupChangeSelectionInput {
  scanId: string
  itemIds: string[]
  desiredState: StartupDesiredState
}

export type StartupDesiredState = 'enabled' | 'disabled' | 'removed'

export const StartupDesiredStateValues = ['enabled', 'disabled', 'removed'] as const satisfies readonly StartupDesiredState[]

export interface StartupChangePlan {
  schemaVersion: number
  planId: string
  scanId: string
  catalogRevision: string
  createdAtMs: number
  expiresAtMs: number
  desiredState: StartupDesiredState
  items: StartupChangePlanItem[]
  skippedItems: StartupSkippedItem[]
  requiresConfirmation: boolean
}

export interface StartupChangePlanItem {
  itemId: string
  displayName: string
  sourceKind: StartupSourceKind
  scope: StartupScope
  previousState: StartupConfiguredState
  desiredState: StartupDesiredState
  warnings: StartupChangeWarning[]
  requiresElevation: boolean
}

export type StartupChangeWarning = 'affectsOtherTriggers' | 'itemCurrentlyRunning'

export const StartupChangeWarningValues = ['affectsOtherTriggers', 'itemCurrentlyRunning'] as const satisfies readonly StartupChangeWarning[]

export interface StartupSkippedItem {
  itemId: string
  displayName: string
  reason: StartupSkipReason
}

export type StartupSkipReason = 'alreadyInDesiredState' | 'catalogExpired' | 'itemChanged' | 'itemMissing' | 'stateUnknown' | 'unsupportedCapability' | 'requiresElevation' | 'targetUnavailable'

export const StartupSkipReasonValues = ['alreadyInDesiredState', 'catalogExpired', 'itemChanged', 'itemMissing', 'stateUnknown', 'unsupportedCapability', 'requiresElevation', 'targetUnavailable'] as const satisfies readonly StartupSkipReason[]

export interface PrivacyBrowserCloseRequestInput {
  planId: string
  sourceIds: string[]
  mode: ApplicationCloseMode
}

export interface PrivacyExecutionRunRequestInput {
  planId: string
  excludedSourceIds: string[]
}

export interface PrivacyExecutionResult {
  planId: string
  affectedItemCount: number
  failedItemCount: number
  items: PrivacyExecutionItemResult[]
  scan: PrivacyScanResult | null
  historySaved: boolean
}

export interface PrivacyExecutionItemResult {
  token: string
  status: PrivacyClearStatus
  affectedItemCount: number
  verified: boolean
  failureReason: string | null
  leftItemCount: number
  leftReason: string | null
}

export interface PrivacyScanResult {
  schemaVersion: number
  scanId: string
  revision: string
  timeRange: PrivacyTimeRange
  scannedAtMs: number
  elapsedMs: number
  items: PrivacyScanItem[]
  coverage: PrivacySourceCoverage[]
}

export interface PrivacyScanItem {
  token: string
  sourceId: string
  sourceName: string
  profileId: string | null
  profileName: string | null
  category: PrivacyItemCategory
  kind: PrivacyDataKind
  sensitivity: PrivacySensitivity
  impact: PrivacyImpact
  recommendation: PrivacyRecommendation
  capability: PrivacyCapabilityState
  itemCount: number
  estimatedBytes: number
  selectedByDefault: boolean
  requiresBrowserClose: boolean
  synchronizationMayPropagate: boolean
}

export type PrivacyItemCategory = 'browserActivity' | 'browserAccountState' | 'applicationActivity' | 'systemActivity'

export const PrivacyItemCategoryValues = ['browserActivity', 'browserAccountState', 'applicationActivity', 'systemActivity'] as const satisfies readonly PrivacyItemCategory[]

export type PrivacySensitivity = 'activity' | 'contentDerived' | 'accountState' | 'personalContent'

export const PrivacySensitivityValues = ['activity', 'contentDerived', 'accountState', 'personalContent'] as const satisfies readonly PrivacySensitivity[]

export interface PrivacySourceCoverage {
  sourceId: string
  sourceName: string
  iconPath: string | null
  capability: PrivacyCapabilityState
  itemCount: number
}

export interface PrivacyDetailsRequestInput {
  scanId: string
  token: string
  offset: number
  limit: number
}

export interface PrivacyDetailsPage {
  schemaVersion: number
  scanId: string
  token: string
  totalItemCount: number
  presentation: PrivacyDetailsPresentation
  entries: PrivacyDetailEntry[]
  nextOffset: number | null
}

export type PrivacyDetailsPresentation = 'list' | 'aggregateOnly'

export const PrivacyDetailsPresentationValues = ['list', 'aggregateOnly'] as const satisfies readonly PrivacyDetailsPresentation[]

export interface PrivacyDetailEntry {
  label: string
  itemCount: number
}

export interface PrivacyExecutionRequestInput {
  scanId: string
  tokens: string[]
}

export interface PrivacyExecutionPlan {
  schemaVersion: number
  planId: string
  scanId: string
  createdAtMs: number
  expiresAtMs: number
  items: PrivacyExecutionPlanItem[]
  browserCloseRequirements: PrivacyBrowserCloseRequirement[]
  requiresConfirmation: boolean
  requiresBrowserClose: boolean
}

export interface PrivacyExecutionPlanItem {
  token: string
  sourceId: string
  sourceName: string
  profileName: string | null
  kind: PrivacyDataKind
  impact: PrivacyImpact
  itemCount: number
  estimatedBytes: number
  requiresBrowserClose: boolean
  synchronizationMayPropagate: boolean
}

export interface PrivacyBrowserCloseRequirement {
  sourceId: string
  sourceName: string
  processes: string[]
}

export interface PrivacyBrowserStatusRequestInput {
  planId: string
  sourceIds: string[]
}

export interface PrivacyBrowserStatus {
  runningProcessCount: number
  targets: PrivacyBrowserStatusTarget[]
  elapsedMs: number
}

export interface PrivacyBrowserStatusTarget {
  sourceId: string
  runningProcesses: string[]
}

export interface PrivacyScanRequestInput {
  timeRange: PrivacyTimeRange
}

export interface SystemSettingsCatalog {
  schemaVersion: number
  scanId: string
  catalogRevision: string
  platform: HostPlatform
  scannedAtMs: number
  items: SystemSettingItem[]
  summary: SystemSettingsSummary
  elapsedMs: number
  recoveryAvailable: boolean
}

export type HostPlatform = 'macos' | 'windows' | 'linux'

export const HostPlatformValues = ['macos', 'windows', 'linux'] as const satisfies readonly HostPlatform[]

export interface SystemSettingItem {
  settingId: string
  category: SystemSettingCategory
  selectionKind: SystemSettingSelectionKind
  riskLevel: SystemSettingRiskLevel
  status: SystemSettingStatus
  selectedByDefault: boolean
  restoreAvailable: boolean
  requiresRestart: boolean
  requiresElevation: boolean
  diagnostic: SystemSettingDiagnostic | null
  unconfirmedOriginal: string | null
}

export type SystemSettingCategory = 'performance' | 'productivity' | 'privacy' | 'storage' | 'gaming' | 'appearance'

export const SystemSettingCategoryValues = ['performance', 'productivity', 'privacy', 'storage', 'gaming', 'appearance'] as const satisfies readonly SystemSettingCategory[]

export type SystemSettingSelectionKind = 'oneClick' | 'custom'

export const SystemSettingSelectionKindValues = ['oneClick', 'custom'] as const satisfies readonly SystemSettingSelectionKind[]

export type SystemSettingRiskLevel = 'standard' | 'caution' | 'high'

export const SystemSettingRiskLevelValues = ['standard', 'caution', 'high'] as const satisfies readonly SystemSettingRiskLevel[]

export type SystemSettingStatus = 'recommended' | 'optimized' | 'unavailable'

export const SystemSettingStatusValues = ['recommended', 'optimized', 'unavailable'] as const satisfies readonly SystemSettingStatus[]

export type SystemSettingDiagnostic = 'accessDenied' | 'invalidData' | 'unsupported' | 'stateUnavailable'

export const SystemSettingDiagnosticValues = ['accessDenied', 'invalidData', 'unsupported', 'stateUnavailable'] as const satisfies readonly SystemSettingDiagnostic[]

export interface SystemSettingsSummary {
  itemCount: number
  recommendedCount: number
  optimizedCount: number
  selectedCount: number
  unavailableCount: number
}

export interface SystemSettingsChangeResult {
  planId: string
  changedCount: number
  failedCount: number
  requiresRestart: boolean
  recoveryAvailable: boolean
  items: SystemSettingChangeItemResult[]
  catalog: SystemSettingsCatalog | null
  historySaved: boolean
}

export interface SystemSettingChangeItemResult {
  settingId: string
  status: SystemSettingChangeStatus
  verified: boolean
  failureReason: SystemSettingChangeOutcome | null
}

export type SystemSettingChangeStatus = 'changed' | 'unchanged' | 'failed'

export const SystemSettingChangeStatusValues = ['changed', 'unchanged', 'failed'] as const satisfies readonly SystemSettingChangeStatus[]

export type MacOsPrivacyDestination = 'applicationData' | 'filesAndFolders' | 'fullDiskAccess'

export const MacOsPrivacyDestinationValues = ['applicationData', 'filesAndFolders', 'fullDiskAccess'] as const satisfies readonly MacOsPrivacyDestination[]

export type WindowsStartupTool = 'services' | 'taskScheduler'

export const WindowsStartupToolValues = ['services', 'taskScheduler'] as const satisfies readonly WindowsStartupTool[]

export interface SystemSettingsChangeSelectionInput {
  scanId: string
  items: SystemSettingChangeSelectionItemInput[]
}

export interface SystemSettingChangeSelectionItemInput {
  settingId: string
  target: SystemSettingTargetState
}

export type SystemSettingTargetState = 'optimized' | 'default'

export const SystemSettingTargetStateValues = ['optimized', 'default'] as const satisfies readonly SystemSettingTargetState[]

export interface SystemSettingsChangePlan {
  schemaVersion: number
  planId: string
  scanId: string
  catalogRevision: string
  createdAtMs: number
  expiresAtMs: number
  items: SystemSettingsChangePlanItem[]
  skippedItems: SystemSettingsSkippedItem[]
  requiresConfirmation: boolean
  requiresRestart: boolean
}

export interface SystemSettingsChangePlanItem {
  settingId: string
  category: SystemSettingCategory
  target: SystemSettingTargetState
  requiresRestart: boolean
  requiresElevation: boolean
}

export interface SystemSettingsSkippedItem {
  settingId: string
  reason: SystemSettingSkipReason
}

export type SystemSettingSkipReason = 'alreadyOptimized' | 'alreadyDefault' | 'catalogExpired' | 'settingChanged' | 'settingMissing' | 'stateUnavailable' | 'unsupported'

export const SystemSettingSkipReasonValues = ['alreadyOptimized', 'alreadyDefault', 'catalogExpired', 'settingChanged', 'settingMissing', 'stateUnavailable', 'unsupported'] as const satisfies readonly SystemSettingSkipReason[]

export interface SystemMaintenanceJob {
  executionId: string
  scanId: string
  taskId: string
  revision: number
  status: SystemMaintenanceJobStatus
  cancelable: boolean
  queuedAtMs: number
  startedAtMs: number | null
  finishedAtMs: number | null
  progress: SystemMaintenanceJobProgress | null
  result: SystemMaintenanceTaskResult | null
}

export type SystemMaintenanceJobStatus = 'queued' | 'running' | 'cancelling' | 'finished'

export const SystemMaintenanceJobStatusValues = ['queued', 'running', 'cancelling', 'finished'] as const satisfies readonly SystemMaintenanceJobStatus[]

export interface SystemMaintenanceJobProgress {
  phase: SystemMaintenancePhase
  currentStep: number | null
  totalSteps: number | null
  percent: number | null
}

export type SystemMaintenancePhase = 'preparing' | 'waitingForAuthorization' | 'repairingComponentImage' | 'checkingSystemFiles' | 'checkingStartupDisk' | 'checkingSystemDisk' | 'rebuildingSearchIndex' | 'refreshingShellCaches' | 'restartingFinder' | 'restartingAudioService' | 'restartingServices' | 'repairingPrintQueue' | 'synchronizingTime' | 'rebuildingPerformanceCounters' | 'resettingStoreCache' | 'refreshingNetwork' | 'rebuildingAppAssociations' | 'repairingPermissions' | 'restoringDefaults' | 'verifying'

export const SystemMaintenancePhaseValues = ['preparing', 'waitingForAuthorization', 'repairingComponentImage', 'checkingSystemFiles', 'checkingStartupDisk', 'checkingSystemDisk', 'rebuildingSearchIndex', 'refreshingShellCaches', 'restartingFinder', 'restartingAudioService', 'restartingServices', 'repairingPrintQueue', 'synchronizingTime', 'rebuildingPerformanceCounters', 'resettingStoreCache', 'refreshingNetwork', 'rebuildingAppAssociations', 'repairingPermissions', 'restoringDefaults', 'verifying'] as const satisfies readonly SystemMaintenancePhase[]

export interface SystemMaintenanceTaskResult {
  taskId: string
  status: SystemMaintenanceTaskStatus
  mutationState: SystemMaintenanceMutationState
  verified: boolean
  requiresRestart: boolean
  failureReason: SystemMaintenanceFailureReason | null
}

export type SystemMaintenanceTaskStatus = 'completed' | 'started' | 'failed'

export const SystemMaintenanceTaskStatusValues = ['completed', 'started', 'failed'] as const satisfies readonly SystemMaintenanceTaskStatus[]

export type SystemMaintenanceMutationState = 'notChanged' | 'changed' | 'mayHaveChanged'

export const SystemMaintenanceMutationStateValues = ['notChanged', 'changed', 'mayHaveChanged'] as const satisfies readonly SystemMaintenanceMutationState[]

export type SystemMaintenanceFailureReason = 'permissionDenied' | 'unsupported' | 'verificationFailed' | 'verificationPermissionDenied' | 'toolUnavailable' | 'serviceDisabled' | 'serviceUnavailable' | 'dependencyUnavailable' | 'serviceBusy' | 'timedOut' | 'platformFailure' | 'userCancelled'

export const SystemMaintenanceFailureReasonValues = ['permissionDenied', 'unsupported', 'verificationFailed', 'verificationPermissionDenied', 'toolUnavailable', 'serviceDisabled', 'serviceUnavailable', 'dependencyUnavailable', 'serviceBusy', 'timedOut', 'platformFailure', 'userCancelled'] as const satisfies readonly SystemMaintenanceFailureReason[]

export interface SystemMaintenanceExecutionRequestInput {
  scanId: string
  taskId: string
  authorizationPrompt: string
}

export interface SystemMaintenanceRuntime {
  catalog: SystemMaintenanceCatalog | null
  executions: SystemMaintenanceJob[]
}

export interface SystemMaintenanceCatalog {
  schemaVersion: number
  scanId: string
  platform: HostPlatform
  scannedAtMs: number
  elapsedMs: number
  items: SystemMaintenanceTask[]
  summary: SystemMaintenanceSummary
}

export interface SystemMaintenanceTask {
  taskId: string
  category: SystemMaintenanceCategory
  riskLevel: SystemMaintenanceRiskLevel
  status: SystemMaintenanceStatus
  requiresElevation: boolean
  requiresRestart: boolean
  estimatedDurationSeconds: number
  diagnostic: SystemMaintenanceDiagnostic | null
}

export type SystemMaintenanceCategory = 'network' | 'searchAndInterface' | 'systemRepair'

export const SystemMaintenanceCategoryValues = ['network', 'searchAndInterface', 'systemRepair'] as const satisfies readonly SystemMaintenanceCategory[]

export type SystemMaintenanceRiskLevel = 'standard' | 'caution'

export const SystemMaintenanceRiskLevelValues = ['standard', 'caution'] as const satisfies readonly SystemMaintenanceRiskLevel[]

export type SystemMaintenanceStatus = 'healthy' | 'recommended' | 'available' | 'unavailable'

export const SystemMaintenanceStatusValues = ['healthy', 'recommended', 'available', 'unavailable'] as const satisfies readonly SystemMaintenanceStatus[]

export type SystemMaintenanceDiagnostic = 'accessDenied' | 'applicationRunning' | 'checkFailed' | 'componentUnavailable' | 'toolUnavailable' | 'unsupportedVersion'

export const SystemMaintenanceDiagnosticValues = ['accessDenied', 'applicationRunning', 'checkFailed', 'componentUnavailable', 'toolUnavailable', 'unsupportedVersion'] as const satisfies readonly SystemMaintenanceDiagnostic[]

export interface SystemMaintenanceSummary {
  itemCount: number
  recommendedCount: number
  availableCount: number
  healthyCount: number
  unavailableCount: number
}

export interface SubmitFeedbackRequestInput {
  requestId: string
  category: string
  content: string
  email?: string | null
  locale: string
  includeLogs: boolean
  attachmentTokens: string[]
}

export interface SubmitFeedbackResult {
  id: string
  createdAt: string
  submittedLogCount: number
}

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
  links: string[]
  holdsOtherEntries: boolean
}

export interface LargeFileDefaultLocations {
  roots: string[]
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

export interface ApplicationUninstallExecutionProgressEvent {
  stage: ApplicationUninstallExecutionStage
  currentApplicationId: string | null
  completedApplications: ApplicationUninstallCompletedApplication[]
  completedApplicationCount: number
  totalApplicationCount: number
  affectedApplicationCount: number
  failedApplicationCount: number
  releasedBytes: number
  elapsedMs: number
}

export type ApplicationUninstallExecutionStage = 'validating' | 'uninstalling' | 'finalizing'

export const ApplicationUninstallExecutionStageValues = ['validating', 'uninstalling', 'finalizing'] as const satisfies readonly ApplicationUninstallExecutionStage[]

export interface ApplicationUninstallCompletedApplication {
  applicationId: string
  status: ApplicationUninstallOutcome
  releasedBytes: number
}

export type ApplicationUninstallOutcome = 'completed' | 'cancelled' | 'failed'

export const ApplicationUninstallOutcomeValues = ['completed', 'cancelled', 'failed'] as const satisfies readonly ApplicationUninstallOutcome[]

export interface ApplicationUninstallCloseProgressEvent {
  mode: ApplicationCloseMode
  elapsedMs: number
  targets: ApplicationUninstallCloseProgressTarget[]
}

export interface ApplicationUninstallCloseProgressTarget {
  applicationId: string
  remainingProcessCount: number
}

export interface PrivacyScanProgressEvent {
  stage: PrivacyScanStage
  sourceName: string | null
  completedSources: number
  totalSources: number
}

export type PrivacyScanStage = 'discovering' | 'browser' | 'application' | 'system' | 'finalizing'

export const PrivacyScanStageValues = ['discovering', 'browser', 'application', 'system', 'finalizing'] as const satisfies readonly PrivacyScanStage[]

export interface PrivacyExecutionProgressEvent {
  stage: PrivacyExecutionStage
  currentToken: string | null
  currentSourceName: string | null
  currentKind: PrivacyDataKind | null
  completedItemCount: number
  totalItemCount: number
  affectedItemCount: number
  elapsedMs: number
  completedItems: PrivacyCompletedItem[]
}

export type PrivacyExecutionStage = 'validating' | 'cleaning' | 'finalizing'

export const PrivacyExecutionStageValues = ['validating', 'cleaning', 'finalizing'] as const satisfies readonly PrivacyExecutionStage[]

export interface PrivacyCompletedItem {
  token: string
  status: PrivacyClearStatus
}

export interface SavePreferencesArguments {
  preferences: ReleasePreferencesInput
}

export interface QuitApplicationArguments {
  applicationId: string
}

export interface ResidentWindowArguments {
  window: ResidentWindow
}

export interface OpenMainArguments {
  destination: Destination
}

export interface SaveResidentPreferencesArguments {
  preferences: ResidentPreferencesInput
}

export interface SelectMetricArguments {
  metric: MetricId
}

export interface SetAutostartArguments {
  enabled: boolean
}

export interface AiCancelArguments {
  id: string
}

export interface AiExplainArguments {
  id: string
  request: AiRequestInput
  metadata?: AiClientMetadataInput | null
  expectedMode: AiServiceMode
  onDelta: string
}

export interface AiGetQuotaArguments {
  metadata: AiClientMetadataInput
}

export interface AiSaveSettingsArguments {
  update: AiConfigurationUpdateInput
}

export interface AiSetEnabledArguments {
  enabled: boolean
}

export interface AcquireAppUpdateArguments {
  refresh: boolean
}

export interface CloseUninstallApplicationsArguments {
  request: ApplicationUninstallCloseRequestInput
  catalogRevision: string
}

export interface ExecuteApplicationLeftoversArguments {
  reviewedItems: ApplicationLeftoverPlanItemInput[]
  dryRun: boolean
  deepCleanupOperationId: string
}

export interface ExecuteApplicationUninstallBatchArguments {
  plan: ApplicationUninstallBatchPlanInput
  dryRun: boolean
  authorizationPrompt: string
}

export interface GetApplicationIconsArguments {
  paths: string[]
}

export interface LogApplicationUninstallDetailsArguments {
  applicationId: string
  catalogRevision: string
}

export interface PrepareApplicationUninstallBatchArguments {
  selections: ApplicationUninstallBatchSelectionInput[]
  catalogRevision: string
}

export interface RemoveApplicationRecordArguments {
  applicationId: string
}

export interface GetFileIconsArguments {
  requests: FileIconRequestInput[]
}

export interface CheckCustomCleanupRootsArguments {
  roots: string[]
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

export interface AnalysisSkippedEntriesArguments {
  scanId: number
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

export interface AnalysisSkippedEntriesArguments {
  scanId: number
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

export interface ExecuteStartupChangeArguments {
  planId: string
  authorizationPrompt: string
}

export interface PrepareStartupChangeArguments {
  selection: StartupChangeSelectionInput
}

export interface ClosePrivacyBrowsersArguments {
  request: PrivacyBrowserCloseRequestInput
}

export interface ExecutePrivacyArguments {
  request: PrivacyExecutionRunRequestInput
}

export interface GetPrivacyDetailsArguments {
  request: PrivacyDetailsRequestInput
}

export interface PreparePrivacyExecutionArguments {
  request: PrivacyExecutionRequestInput
}

export interface RefreshPrivacyBrowserStatusArguments {
  request: PrivacyBrowserStatusRequestInput
}

export interface ScanPrivacyArguments {
  request: PrivacyScanRequestInput
}

export interface ConfirmSystemSettingsRecoveryArguments {
  settingId: string
}

export interface ExecuteSystemSettingsChangeArguments {
  planId: string
}

export interface OpenPrivacySettingsArguments {
  destination: MacOsPrivacyDestination
}

export interface OpenWindowsStartupToolArguments {
  tool: WindowsStartupTool
}

export interface PrepareSystemSettingsChangeArguments {
  selection: SystemSettingsChangeSelectionInput
}

export interface CancelSystemMaintenanceExecutionArguments {
  executionId: string
}

export interface ExecuteSystemMaintenanceArguments {
  request: SystemMaintenanceExecutionRequestInput
}

export interface DiscardFeedbackAttachmentsArguments {
  tokens: string[]
}

export interface SubmitFeedbackArguments {
  request: SubmitFeedbackRequestInput
}

export interface FilterDirectoryPathsArguments {
  paths: string[]
}

export interface ListFoldersArguments {
  path: string
}

/** Each command's arguments (null: none are sent) and answer. */
export interface Commands {
  memory_release_applications: { args: null; answer: ExcludedApplication[] }
  memory_release_open_settings: { args: null; answer: null }
  memory_release_preferences: { args: null; answer: ReleasePreferences }
  memory_release_save_preferences: { args: SavePreferencesArguments; answer: ReleasePreferences }
  memory_release_supported: { args: null; answer: boolean }
  monitoring_get_reading: { args: null; answer: ResidentReading }
  monitoring_quit_application: { args: QuitApplicationArguments; answer: ApplicationQuitStatus }
  monitoring_refresh: { args: null; answer: null }
  monitoring_release_memory: { args: null; answer: MemoryReleaseResult }
  resident_browser_page: { args: ResidentWindowArguments; answer: string }
  resident_get_autostart: { args: null; answer: boolean }
  resident_get_catalogue: { args: null; answer: ResidentReading }
  resident_get_display_status: { args: null; answer: ResidentDisplayStatus }
  resident_get_panel_metric: { args: null; answer: MetricId }
  resident_get_preferences: { args: null; answer: ResidentPreferences }
  resident_hide_panel: { args: null; answer: null }
  resident_main_ready: { args: null; answer: Destination | null }
  resident_open_main: { args: OpenMainArguments; answer: null }
  resident_open_panel: { args: null; answer: null }
  resident_panel_ready: { args: null; answer: null }
  resident_quit: { args: null; answer: null }
  resident_save_preferences: { args: SaveResidentPreferencesArguments; answer: ResidentPreferences }
  resident_select_metric: { args: SelectMetricArguments; answer: null }
  resident_set_autostart: { args: SetAutostartArguments; answer: null }
  ai_begin: { args: null; answer: string }
  ai_cancel: { args: AiCancelArguments; answer: null }
  ai_delete_settings: { args: null; answer: null }
  ai_explain: { args: AiExplainArguments; answer: AiTokenUsage }
  ai_get_configuration: { args: null; answer: AiConfigurationView }
  ai_get_preferences: { args: null; answer: AiPreferences }
  ai_get_quota: { args: AiGetQuotaArguments; answer: AiQuota }
  ai_get_settings: { args: null; answer: AiSettingsView }
  ai_list_local_models: { args: null; answer: AiLocalModel[] }
  ai_save_settings: { args: AiSaveSettingsArguments; answer: AiSettingsView }
  ai_set_enabled: { args: AiSetEnabledArguments; answer: AiPreferences }
  acquire_app_update: { args: AcquireAppUpdateArguments; answer: AppUpdateAcquisition }
  get_app_distribution: { args: null; answer: string }
  get_app_update_notice: { args: null; answer: AppUpdateNotice }
  get_project_links: { args: null; answer: ProjectLinks }
  cancel_application_leftovers: { args: null; answer: null }
  cancel_application_uninstall_catalog_scan: { args: null; answer: null }
  cancel_application_uninstall_execution: { args: null; answer: null }
  close_application_uninstall_applications: { args: CloseUninstallApplicationsArguments; answer: ApplicationUninstallCloseResult }
  execute_application_leftovers: { args: ExecuteApplicationLeftoversArguments; answer: ApplicationLeftoverExecutionResult }
  execute_application_uninstall_batch: { args: ExecuteApplicationUninstallBatchArguments; answer: ApplicationUninstallBatchResult }
  get_application_icons: { args: GetApplicationIconsArguments; answer: ApplicationIconData[] }
  log_application_uninstall_details: { args: LogApplicationUninstallDetailsArguments; answer: null }
  open_windows_installed_apps: { args: null; answer: null }
  prepare_application_uninstall_batch: { args: PrepareApplicationUninstallBatchArguments; answer: ApplicationUninstallBatchPreparation }
  remove_application_record: { args: RemoveApplicationRecordArguments; answer: null }
  scan_application_leftovers: { args: null; answer: ApplicationLeftoverScanResult }
  scan_application_uninstall_catalog: { args: null; answer: ApplicationUninstallCatalog }
  get_file_icons: { args: GetFileIconsArguments; answer: FileIconBatch }
  get_system_disk: { args: null; answer: DiskInfo }
  list_disks: { args: null; answer: DiskInfo[] }
  cancel_cleanup_execution: { args: null; answer: null }
  cancel_cleanup_scan: { args: null; answer: null }
  check_custom_cleanup_roots: { args: CheckCustomCleanupRootsArguments; answer: CustomCleanupRootRefusal[] }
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
  get_large_file_skipped_entries: { args: AnalysisSkippedEntriesArguments; answer: AnalysisSkippedEntries }
  cancel_duplicate_files: { args: null; answer: null }
  delete_duplicate_files_permanently: { args: DeleteDuplicateFilesArguments; answer: PermanentDeleteResult }
  find_duplicate_files: { args: FindDuplicateFilesArguments; answer: DuplicateFileScanResult }
  get_duplicate_file_groups: { args: DuplicateGroupPageArguments; answer: DuplicateFileGroupPage }
  get_duplicate_file_skipped_entries: { args: AnalysisSkippedEntriesArguments; answer: AnalysisSkippedEntries }
  delete_analysis_entry_permanently: { args: AnalysisEntryArguments; answer: AnalysisEntryDeleteResult }
  delete_files_permanently: { args: SelectedFilesArguments; answer: PermanentDeleteResult }
  open_analysis_entry: { args: AnalysisEntryArguments; answer: null }
  open_application_log_directory: { args: null; answer: null }
  open_duplicate_file_entry: { args: DuplicateFileEntryArguments; answer: null }
  open_large_file_entry: { args: LargeFileEntryArguments; answer: null }
  reveal_in_file_manager: { args: RevealArguments; answer: null }
  cancel_startup_catalog_scan: { args: null; answer: null }
  cancel_startup_change: { args: null; answer: null }
  execute_startup_change: { args: ExecuteStartupChangeArguments; answer: StartupChangeResult }
  prepare_startup_change: { args: PrepareStartupChangeArguments; answer: StartupChangePlan }
  scan_startup_catalog: { args: null; answer: StartupCatalog }
  cancel_privacy_execution: { args: null; answer: null }
  cancel_privacy_scan: { args: null; answer: null }
  close_privacy_browsers: { args: ClosePrivacyBrowsersArguments; answer: ApplicationCloseResult }
  execute_privacy: { args: ExecutePrivacyArguments; answer: PrivacyExecutionResult }
  get_privacy_details: { args: GetPrivacyDetailsArguments; answer: PrivacyDetailsPage }
  prepare_privacy_execution: { args: PreparePrivacyExecutionArguments; answer: PrivacyExecutionPlan }
  refresh_privacy_browser_status: { args: RefreshPrivacyBrowserStatusArguments; answer: PrivacyBrowserStatus }
  scan_privacy: { args: ScanPrivacyArguments; answer: PrivacyScanResult }
  cancel_system_settings_scan: { args: null; answer: null }
  confirm_system_settings_recovery: { args: ConfirmSystemSettingsRecoveryArguments; answer: SystemSettingsCatalog }
  execute_system_settings_change: { args: ExecuteSystemSettingsChangeArguments; answer: SystemSettingsChangeResult }
  open_macos_login_items_settings: { args: null; answer: null }
  open_privacy_settings: { args: OpenPrivacySettingsArguments; answer: null }
  open_windows_startup_tool: { args: OpenWindowsStartupToolArguments; answer: null }
  prepare_system_settings_change: { args: PrepareSystemSettingsChangeArguments; answer: SystemSettingsChangePlan }
  scan_system_settings: { args: null; answer: SystemSettingsCatalog }
  cancel_system_maintenance_execution: { args: CancelSystemMaintenanceExecutionArguments; answer: SystemMaintenanceJob }
  cancel_system_maintenance_scan: { args: null; answer: null }
  execute_system_maintenance: { args: ExecuteSystemMaintenanceArguments; answer: SystemMaintenanceJob }
  get_system_maintenance_runtime: { args: null; answer: SystemMaintenanceRuntime }
  scan_system_maintenance: { args: null; answer: SystemMaintenanceCatalog }
  discard_feedback_attachments: { args: DiscardFeedbackAttachmentsArguments; answer: null }
  submit_feedback: { args: SubmitFeedbackArguments; answer: SubmitFeedbackResult }
  clear_history: { args: null; answer: null }
  list_history: { args: null; answer: OperationRecord[] }
  filter_directory_paths: { args: FilterDirectoryPathsArguments; answer: DirectoryFilterResult }
  list_folders: { args: ListFoldersArguments; answer: FolderListing }
  get_large_file_default_locations: { args: null; answer: LargeFileDefaultLocations }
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
  memory_release_supported: [],
  monitoring_get_reading: [],
  monitoring_quit_application: ['applicationId'],
  monitoring_refresh: [],
  monitoring_release_memory: [],
  resident_browser_page: ['window'],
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
  get_project_links: [],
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
  check_custom_cleanup_roots: ['roots'],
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
  get_large_file_skipped_entries: ['scanId'],
  cancel_duplicate_files: [],
  delete_duplicate_files_permanently: ['scanId', 'candidates', 'entryKeys'],
  find_duplicate_files: ['locations', 'minimumBytes', 'excludedPaths'],
  get_duplicate_file_groups: ['scanId', 'offset', 'limit'],
  get_duplicate_file_skipped_entries: ['scanId'],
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
  confirm_system_settings_recovery: ['settingId'],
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
  get_large_file_default_locations: [],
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
  'application-uninstall-execution-progress': ApplicationUninstallExecutionProgressEvent
  'application-uninstall-close-progress': ApplicationUninstallCloseProgressEvent
  'privacy-scan-progress': PrivacyScanProgressEvent
  'privacy-execution-progress': PrivacyExecutionProgressEvent
  'system-maintenance-job-updated': SystemMaintenanceJob
  'app-update-notice': AppUpdateNotice
  'application-menu-open-about': null
  'resident-open-page': Destination
  'resident-display-status': ResidentDisplayStatus
  'resident-panel-metric': MetricId
  'resident-reading': ResidentReading
  'memory-release-preferences': ReleasePreferences
}
