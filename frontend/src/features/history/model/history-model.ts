// Operation records as the history view shows them: a summary line per record and the items of
// its details, whatever the category.
import {
  ApplicationLeftoverFailureReasonValues,
  ApplicationUninstallFailureReasonValues,
  CleanupReasonCodeValues,
  PrivacyDataKindValues,
  StartupChangeFailureReasonValues,
  StartupHistoryStateValues,
  SystemSettingChangeOutcomeValues,
} from '@/shared/contract.generated'
import { settingName, settingNameKey } from '@/shared/setting-names'
import { outcomeOf, tallyRows, type RowTally, type RuleOutcome } from '@/shared/cleanup-outcomes'
import type { CleanupActionResult } from '@/shared/contract'

export const CATEGORIES = [
  'deepCleanup',
  'largeFileCleanup',
  'duplicateFileCleanup',
  'applicationUninstall',
  'startupManagement',
  'systemOptimization',
  'privacyCleanup',
] as const
export type Category = (typeof CATEGORIES)[number]
export const OUTCOMES = ['completed', 'completedWithWarnings', 'cancelled', 'interrupted'] as const
export type Outcome = (typeof OUTCOMES)[number]

export interface HistoryRecord {
  operationId: string
  category: Category
  startedAtMs: number
  finishedAtMs: number
  outcome: Outcome
  dryRun: boolean
  selectedItemCount: number
  affectedItemCount: number
  expectedBytes: number
  releasedBytes: number | null
  releasedBytesIsEstimate: boolean
  failedItemCount: number
  payload: Record<string, unknown>
}

type Json = Record<string, unknown>
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v)
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0)
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null)
const list = (v: unknown): Json[] => (Array.isArray(v) ? v.filter(isObject) : [])

/** Reads one record; a record of an unknown category or shape is left out of the list. */
export function parseRecord(value: unknown): HistoryRecord | undefined {
  if (!isObject(value)) return undefined
  const category = value.category
  if (typeof category !== 'string' || !(CATEGORIES as readonly string[]).includes(category)) return undefined
  if (typeof value.operationId !== 'string') return undefined
  const outcome = (OUTCOMES as readonly unknown[]).includes(value.outcome) ? (value.outcome as Outcome) : 'completed'
  const details = isObject(value.details) ? value.details : {}
  return {
    operationId: value.operationId,
    category: category as Category,
    startedAtMs: num(value.startedAtMs),
    finishedAtMs: num(value.finishedAtMs),
    outcome,
    dryRun: value.dryRun === true,
    selectedItemCount: num(value.selectedItemCount),
    affectedItemCount: num(value.affectedItemCount),
    expectedBytes: num(value.expectedBytes),
    releasedBytes: typeof value.releasedBytes === 'number' ? num(value.releasedBytes) : null,
    releasedBytesIsEstimate: value.releasedBytesIsEstimate === true,
    failedItemCount: num(value.failedItemCount),
    payload: isObject(details.payload) ? details.payload : {},
  }
}

export function parseRecords(value: unknown): HistoryRecord[] {
  return Array.isArray(value) ? value.flatMap((v) => parseRecord(v) ?? []) : []
}

function cleanupActions(payload: Json): Json[] {
  return isObject(payload.cleanup) ? list(payload.cleanup.actions) : []
}

function leftoverActions(payload: Json): Json[] {
  return isObject(payload.applicationLeftovers) ? list(payload.applicationLeftovers.actions) : []
}

/**
 * A deep cleanup's rows (its rules and its application leftover locations) by how each ended, as
 * the details list them. Its record counts the files and folders the rules removed instead, so
 * these are what a line beside its rows says; other categories count their rows already.
 */
export function deepCleanupTally(record: HistoryRecord): RowTally | undefined {
  if (record.category !== 'deepCleanup') return undefined
  const rules = cleanupActions(record.payload).map((a) => ({
    status: (text(a.status) ?? '') as CleanupActionResult['status'],
    reasonCode: text(a.reasonCode) as CleanupActionResult['reasonCode'],
    affectedItemCount: num(a.affectedItemCount),
    releasedBytes: num(a.releasedBytes),
  }))
  return tallyRows(rules, leftoverActions(record.payload).map((a) => text(a.status) ?? ''))
}

/** The skipped and failed rows a record's line in the list names. */
export function listedCounts(record: HistoryRecord): { skipped: number; failed: number } {
  const tally = deepCleanupTally(record)
  return tally ? { skipped: tally.skipped, failed: tally.failed } : { skipped: 0, failed: record.failedItemCount }
}

/** A message key under "history." and its values; sizes are passed as byte counts. */
export interface Summary {
  key: string
  values: Record<string, number>
}

/** The one-line summary of a record, by category. */
/**
 * A settings change that only put settings back. The service stores `restoration` as false, so a
 * restore is told by its items: every one was sent to the default value, none to the recommended.
 */
function isRestoration(details: Json): boolean {
  if (details.restoration === true) return true
  const items = list(details.items)
  return items.length > 0 && items.every((item) => item.desiredOptimized === false)
}

/** A startup change says what it did when every item was sent the same way; a mixed one says it changed them. */
function startupSummaryKey(details: Json): string {
  const desired = new Set(list(details.items).map((item) => item.desiredState))
  if (desired.size === 1) {
    const [state] = desired
    if (state === 'enabled') return 'summaries.startupEnabled'
    if (state === 'disabled') return 'summaries.startupDisabled'
    if (state === 'removed') return 'summaries.startupRemoved'
  }
  return 'summaries.startupManagement'
}

export function summarize(record: HistoryRecord): Summary {
  const p = record.payload
  const selected = record.selectedItemCount
  const changed = record.affectedItemCount
  switch (record.category) {
    case 'deepCleanup': {
      const cleanup = isObject(p.cleanup) ? p.cleanup : undefined
      const leftovers = isObject(p.applicationLeftovers) ? p.applicationLeftovers : undefined
      const rules = cleanup ? list(cleanup.actions).length || (Array.isArray(cleanup.selectedRuleIds) ? cleanup.selectedRuleIds.length : 0) : 0
      // The leftovers it says were removed are the ones that were, not every one it tried.
      const leftoverCount = tallyRows([], leftoverActions(p).map((a) => text(a.status) ?? '')).processed
      if (cleanup && leftovers) return { key: 'summaries.deepCleanupWithLeftovers', values: { count: rules, items: leftoverCount } }
      if (leftovers) return { key: 'summaries.leftoversOnly', values: { count: leftoverCount } }
      return { key: 'summaries.deepCleanup', values: { count: rules } }
    }
    case 'largeFileCleanup':
      return { key: 'summaries.largeFileCleanup', values: { count: changed, selected } }
    case 'duplicateFileCleanup':
      return { key: 'summaries.duplicateFileCleanup', values: { count: changed, selected } }
    case 'applicationUninstall':
      return { key: 'summaries.applicationUninstall', values: { count: changed, selected } }
    case 'startupManagement':
      return { key: startupSummaryKey(p), values: { count: changed, selected } }
    case 'systemOptimization':
      return {
        key: isRestoration(p) ? 'summaries.systemRestoration' : 'summaries.systemOptimization',
        values: { count: changed, selected },
      }
    case 'privacyCleanup':
      return { key: 'summaries.privacyCleanup', values: { selected, changed } }
  }
}

export type ItemTone = 'success' | 'neutral' | 'warning' | 'danger'

/** One line of "Operation details". Texts under "history." are named by key; others are shown as they are. */
export interface DetailItem {
  title: string
  /** A message key naming the item in the chosen language, where there is one; else the title. */
  titleKey?: string
  /** A rule id whose name the view looks up in the cleanup rule texts. */
  ruleId?: string
  subtitle?: string
  /** The message key of the item's outcome. */
  statusKey: string
  tone: ItemTone
  bytes?: number
  count?: number
  /** Message keys whose texts make the subtitle, joined by arrows (a change from one state to another). */
  subtitleKeys?: string[]
  /** A reason the record names by code, as a message key; else its own text. */
  reasonKey?: string
  reason?: string
  /** The number the reason's text counts (its plural form follows it), where it counts one. */
  reasonCount?: number
}

/** The reasons the back end gives for a privacy item it did not clear; any other is shown as a plain failure. */
export const PRIVACY_FAILURE_REASONS = [
  'operationCancelled',
  'browserRunning',
  'sourceChanged',
  'preflightBlocked',
  'operationFailed',
  'partiallyCleared',
  'outcomeUncertain',
] as const

/** Why a cleared privacy item left some of the entries the scan counted; any other is told by its count alone. */
export const PRIVACY_LEFT_REASONS = ['pinnedItemsKept'] as const

/** The message key telling why a cleared privacy item left entries in place. */
export function privacyLeftKey(reason: string | null): string {
  const known = (PRIVACY_LEFT_REASONS as readonly (string | null)[]).includes(reason) ? reason : 'other'
  return `privacy.leftReasons.${known}`
}

const CLEANUP_REASONS: readonly string[] = CleanupReasonCodeValues
const LEFTOVER_REASONS: readonly string[] = ApplicationLeftoverFailureReasonValues
const UNINSTALL_REASONS: readonly string[] = ApplicationUninstallFailureReasonValues
const STARTUP_REASONS: readonly string[] = StartupChangeFailureReasonValues
const OPTIMIZATION_REASONS: readonly string[] = SystemSettingChangeOutcomeValues
const STARTUP_STATES: readonly string[] = StartupHistoryStateValues
const PRIVACY_KINDS: readonly string[] = PrivacyDataKindValues

/** A known reason code as its message key; an unknown one is kept as the record wrote it. */
function reasonOf(value: unknown, known: readonly string[], prefix: string): Pick<DetailItem, 'reason' | 'reasonKey'> {
  const code = text(value)
  if (code === null) return {}
  return known.includes(code) ? { reasonKey: `${prefix}.${code}` } : { reason: code }
}

function startupStateKey(value: unknown): string {
  const state = text(value)
  return `history.startupStates.${state !== null && STARTUP_STATES.includes(state) ? state : 'unknown'}`
}

const TONES: Record<string, ItemTone> = {
  completed: 'success',
  deleted: 'success',
  changed: 'success',
  cleared: 'success',
  partial: 'warning',
  previewed: 'neutral',
  unchanged: 'neutral',
  blocked: 'warning',
  cancelled: 'warning',
  notReached: 'neutral',
  cutShort: 'danger',
  stillRunning: 'warning',
  failed: 'danger',
}

function status(value: unknown): { statusKey: string; tone: ItemTone } {
  const s = typeof value === 'string' ? value : 'unknown'
  return { statusKey: `history.itemStatus.${TONES[s] ? s : 'unknown'}`, tone: TONES[s] ?? 'neutral' }
}

const OUTCOME_TONES: Record<RuleOutcome, ItemTone> = {
  done: 'success',
  noChange: 'neutral',
  incomplete: 'danger',
  cancelled: 'warning',
  skipped: 'warning',
}

/**
 * A cleanup rule's outcome in the words of the cleanup result (an application running and a mount
 * left in place are told by the reason beside it, not by another word for the outcome).
 */
function cleanupStatus(action: Json): { statusKey: string; tone: ItemTone } {
  // Written only at the start after a run the program was stopped in: the history's own words.
  if (action.status === 'notReached' || action.status === 'cutShort') return status(action.status)
  const outcome = outcomeOf({
    status: text(action.status) ?? '',
    reasonCode: text(action.reasonCode),
    affectedItemCount: num(action.affectedItemCount),
    releasedBytes: num(action.releasedBytes),
  } as CleanupActionResult)
  const tone = outcome === 'incomplete' && action.status === 'partial' ? 'warning' : OUTCOME_TONES[outcome]
  return { statusKey: `cleanup.outcomes.${outcome}`, tone }
}

/** A cleanup rule's reason; a rule stopped after it had removed some items says how many. */
function cleanupReason(action: Json): Pick<DetailItem, 'reason' | 'reasonKey' | 'reasonCount'> {
  const removed = num(action.affectedItemCount)
  if (action.reasonCode === 'cancelled' && removed > 0) return { reasonKey: 'history.reasons.cleanup.cancelledPartway', reasonCount: removed }
  return reasonOf(action.reasonCode, CLEANUP_REASONS, 'history.reasons.cleanup')
}

/** The items of a record's details, in the order the record holds them. */
export function detailItems(record: HistoryRecord): DetailItem[] {
  const p = record.payload
  switch (record.category) {
    case 'deepCleanup': {
      const cleanup = cleanupActions(p)
      const leftovers = leftoverActions(p)
      return [
        ...cleanup.map((a) => ({
          title: text(a.ruleId) ?? '',
          ruleId: text(a.ruleId) ?? undefined,
          ...cleanupStatus(a),
          bytes: num(a.releasedBytes),
          ...cleanupReason(a),
        })),
        ...leftovers.map((a) => ({
          title: text(a.applicationName) || text(a.candidateId) || '',
          // The folder it removed; a record written before folders were kept names the application's identifier.
          subtitle: text(a.path) || text(a.applicationIdentifier) || undefined,
          ...status(a.status),
          bytes: num(a.releasedBytes),
          ...reasonOf(a.reason, LEFTOVER_REASONS, 'history.reasons.leftovers'),
        })),
      ]
    }
    case 'largeFileCleanup':
    case 'duplicateFileCleanup':
      // A failed file names why it stayed, in the deletion's own words.
      return list(p.items).map((item) => ({
        title: text(item.path) ?? '',
        ...status(item.status),
        ...(text(item.reason) ? { reason: text(item.reason) ?? undefined } : {}),
      }))
    case 'applicationUninstall':
      return list(p.applications).map((app) => {
        const actions = list(app.actions)
        const failed = actions.find((a) => a.status === 'failed')
        // An uninstaller that outlived the program is told as such until a later look settles it.
        const running = actions.some((a) => a.status === 'stillRunning')
        const worst = failed
          ? 'failed'
          : running
            ? 'stillRunning'
            : actions.every((a) => a.status === 'completed')
              ? 'completed'
              : actions[0]?.status
        return {
          title: text(app.applicationName) ?? '',
          subtitle: [text(app.applicationVersion), text(app.applicationPublisher)].filter(Boolean).join(' · ') || undefined,
          ...status(worst),
          bytes: actions.reduce((sum, a) => sum + num(a.releasedBytes), 0),
          ...(failed ? reasonOf(failed.reason, UNINSTALL_REASONS, 'history.reasons.uninstall') : {}),
        }
      })
    case 'startupManagement':
      return list(p.items).map((item) => ({
        title: text(item.displayName) || text(item.itemId) || '',
        subtitleKeys: [startupStateKey(item.previousState), startupStateKey(item.desiredState)],
        ...status(item.status),
        ...reasonOf(item.failureReason, STARTUP_REASONS, 'history.reasons.startup'),
      }))
    case 'systemOptimization':
      return list(p.items).map((item) => {
        const settingId = text(item.settingId) ?? ''
        return {
          // The name the optimization view shows; a setting this build has no texts for is named from its id.
          title: settingName(settingId),
          titleKey: settingNameKey(settingId),
          ...status(item.status),
          ...reasonOf(item.failureReason, OPTIMIZATION_REASONS, 'history.reasons.systemOptimization'),
        }
      })
    case 'privacyCleanup':
      return list(p.items).map((item) => {
        const kind = text(item.kind)
        const sourceId = text(item.sourceId) ?? ''
        const profile = text(item.profileName)
        return {
          // The name the privacy view showed; a record written before names were kept has only the id.
          title: [text(item.sourceName) || sourceId, profile].filter(Boolean).join(' · '),
          titleKey: profile ? undefined : `privacy.sourceNames.${sourceId}`,
          ...(kind !== null && PRIVACY_KINDS.includes(kind) ? { subtitleKeys: [`privacy.kinds.${kind}`] } : { subtitle: kind ?? undefined }),
          ...status(item.status),
          count: num(item.affectedItemCount),
          ...reasonOf(item.failureReason, PRIVACY_FAILURE_REASONS, 'privacy.failureReasons'),
          // Entries the clear left by design: how many and why, beside the count it removed.
          ...(num(item.leftItemCount) > 0 ? { reasonKey: privacyLeftKey(text(item.leftReason)), reasonCount: num(item.leftItemCount) } : {}),
        }
      })
  }
}

/** Items the record itself left out (file deletions keep at most a fixed number). */
export function omittedCount(record: HistoryRecord): number {
  return record.category === 'largeFileCleanup' || record.category === 'duplicateFileCleanup'
    ? num(record.payload.omittedItemCount)
    : 0
}

export const DETAIL_ITEMS_SHOWN = 200

/** The items to list and how many more exist than are listed. */
export function expandedItems(record: HistoryRecord, limit = DETAIL_ITEMS_SHOWN): { items: DetailItem[]; more: number } {
  const all = detailItems(record)
  return { items: all.slice(0, limit), more: Math.max(0, all.length - limit) + omittedCount(record) }
}
