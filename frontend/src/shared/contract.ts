// Every back-end command the interface calls and every event it listens to, typed from the back
// end's own declarations (contract.generated.ts): an argument key the back end does not read, an
// answer field it does not send or a payload field an event lacks is a type error here.
import { Channel, invoke, listen as listenToEvent } from '@/bridge'
import {
  COMMAND_ARGUMENT_KEYS,
  type AppUpdateNotice,
  type Commands,
  type Events,
  type RawBodyCommands,
  type ScanProgressEvent,
} from './contract.generated'

export type * from './contract.generated'

/** The argument keys of each command, as the back end reads them. */
export const COMMANDS = COMMAND_ARGUMENT_KEYS

export type CommandName = keyof Commands
export type RawBodyCommand = keyof RawBodyCommands
/** Every command name the page may call, including the one that takes a raw body. */
export const COMMAND_NAMES: readonly (CommandName | RawBodyCommand)[] = [
  ...(Object.keys(COMMANDS) as CommandName[]),
  'stage_feedback_attachment',
]

export type CommandArgs<C extends CommandName> = Commands[C]['args'] extends null ? [] : [args: Commands[C]['args']]
/** What the command answers; `unknown` while its back-end body has not landed. */
export type CommandAnswer<C extends CommandName> = Commands[C]['answer']

/** Calls a back-end command with exactly the arguments it reads; resolves with its declared answer. */
export function call<C extends CommandName>(command: C, ...args: CommandArgs<C>): Promise<CommandAnswer<C>> {
  return args.length === 0
    ? invoke<CommandAnswer<C>>(command)
    : invoke<CommandAnswer<C>>(command, args[0] as Record<string, unknown>)
}

export type EventName = keyof Events
/** Listens to one back-end event; the handler gets that event's declared payload. */
export function listen<E extends EventName>(
  event: E,
  handler: (event: { event: E; payload: Events[E] }) => void,
): Promise<() => void> {
  return listenToEvent<Events[E]>(event, handler as (event: { event: string; payload: Events[E] }) => void)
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

export {
  Channel
}

export const EVENTS = {
  cleanupScanProgress: 'cleanup-scan-progress',
  cleanupExecutionProgress: 'cleanup-execution-progress',
  analysisProgress: 'analysis-progress',
  largeFilesProgress: 'large-files-progress',
  duplicateFilesProgress: 'duplicate-files-progress',
  duplicateFilesGroups: 'duplicate-files-groups',
  applicationUninstallProgress: 'application-uninstall-progress',
  applicationUninstallExecutionProgress: 'application-uninstall-execution-progress',
  applicationUninstallCloseProgress: 'application-uninstall-close-progress',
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
} as const satisfies Record<string, EventName>

    /** The payload of every scan's progress event. */
    export type ScanProgress = ScanProgressEvent

export type { AppUpdateNotice }

/** An update notice counts only in the known schema and when newer than the last one seen. */
export function isNewerNotice(payload: unknown, lastRevision: number | undefined): payload is AppUpdateNotice {
  if (typeof payload !== 'object' || payload === null) return false
  const { schemaVersion, revision } = payload as Record<string, unknown>
  if (schemaVersion !== 1 || typeof revision !== 'number' || !Number.isFinite(revision)) return false
  return lastRevision === undefined || revision > lastRevision
}
