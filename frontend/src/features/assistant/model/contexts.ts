import type { CleanupRuleScanResult } from '@/shared/contract'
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
