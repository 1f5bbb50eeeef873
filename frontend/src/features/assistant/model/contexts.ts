import type { CleanupRuleScanResult, StartupArtifact, SystemMaintenanceTask, SystemSettingItem, SystemSettingTargetState } from '@/shared/contract'
import type { AiContextDocument } from '../store/assistant'

function platformOfThisMachine(): AiContextDocument['platform'] {
  const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent
  if (/Windows/i.test(agent)) return 'windows'
  if (/Mac OS X|Macintosh/i.test(agent)) return 'macos'
  if (/Linux|X11/i.test(agent)) return 'linux'
  return 'unknown'
}

/**
 * The context of one cleanup rule as the scan reported it. Only what the scan measured goes in:
 * the rule's identity, sizes, states and the source folders it found, never file contents.
 */
export function cleanupContext(rule: CleanupRuleScanResult, title: string, description: string, impact: string): AiContextDocument {
  return {
    schemaVersion: 2,
    platform: platformOfThisMachine(),
    title: title.trim() === '' ? rule.ruleId : title,
    description: description.slice(0, 2048),
    subject: {
      module: 'cleanup',
      impact,
      bytes: rule.bytes,
      itemCount: rule.fileCount,
      requiresAppClose: rule.requiresAppClose,
      scan: {
        ruleId: rule.ruleId,
        risk: rule.risk,
        status: rule.status,
        available: rule.available,
        selectable: rule.selectable,
        runningProcesses: rule.runningProcesses.slice(0, 256),
        sources: rule.sources.slice(0, 256).map((source) => ({
          path: source.path,
          bytes: source.bytes,
          fileCount: source.fileCount,
          modifiedAtMs: source.modifiedAtMs ?? null,
          blockReason: source.blockReason ?? null,
        })),
        sourceCount: rule.sourceCount,
        sourcesTruncated: rule.sourcesTruncated || rule.sources.length > 256,
      },
    },
  }
}

function documentOf(title: string, description: string, subject: AiContextDocument['subject'], fallbackTitle: string): AiContextDocument {
  return {
    schemaVersion: 2,
    platform: platformOfThisMachine(),
    title: title.trim() === '' ? fallbackTitle : title,
    description: description.slice(0, 2048),
    subject,
  }
}

/** One maintenance task as the catalog scan found it. */
export function maintenanceContext(task: SystemMaintenanceTask, title: string, description: string): AiContextDocument {
  return documentOf(
    title,
    description,
    {
      module: 'systemMaintenance',
      taskId: task.taskId,
      status: task.status,
      riskLevel: task.riskLevel,
      requiresRestart: task.requiresRestart,
      requiresElevation: task.requiresElevation,
      estimatedDurationSeconds: task.estimatedDurationSeconds,
      diagnostic: task.diagnostic,
    },
    task.taskId,
  )
}

/** One system setting as scanned, with the change the user has drafted for it, if any. */
export function optimizationContext(item: SystemSettingItem, title: string, pendingTarget: SystemSettingTargetState | null): AiContextDocument {
  return documentOf(
    title,
    '',
    {
      module: 'systemOptimization',
      status: item.status,
      selectionKind: item.selectionKind,
      diagnostic: item.diagnostic,
      riskLevel: item.riskLevel,
      hasRecordedOriginalValue: item.restoreAvailable,
      requiresRestart: item.requiresRestart,
      requiresElevation: item.requiresElevation,
      pendingTarget,
    },
    item.settingId,
  )
}

const TEXT_LIMIT = 32_768
const clip = (text: string | null | undefined): string => (text ?? '').slice(0, TEXT_LIMIT)
const STARTUP_ENTRY_LIMIT = 256

/** Startup items as the catalog listed them; the ones beyond the limit are only counted. */
export function startupContext(items: readonly StartupArtifact[], title: string): AiContextDocument {
  const named = items.filter((item) => item.displayName.trim() !== '')
  const entries = named.slice(0, STARTUP_ENTRY_LIMIT).map((item) => ({
    name: clip(item.displayName),
    identity: {
      applicationName: clip(item.ownerName),
      publisher: clip(item.publisher),
      executableName: clip(item.target.path?.split(/[\\/]/).pop()),
      executablePath: clip(item.target.path),
      configurationPath: clip(item.configurationPath),
      description: clip(item.summary),
      version: clip(item.version),
      trust: item.trust,
    },
    sourceKind: item.sourceKind,
    triggers: item.triggers.slice(0, 8),
    configuredState: item.configuredState,
    runtimeState: item.runtimeState,
    controlCapability: item.controlCapability,
    diagnostics: item.diagnostics.slice(0, 6),
    removalSupported: item.removalSupported,
  }))
  return documentOf(title, '', { module: 'startup', entries, omittedCount: items.length - entries.length }, entries[0]?.name ?? 'startup')
}
