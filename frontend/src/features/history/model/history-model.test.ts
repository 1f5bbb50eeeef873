// @vitest-environment node
import {
  ApplicationActionStatusValues,
  ApplicationLeftoverFailureReasonValues,
  ApplicationUninstallFailureReasonValues,
  CleanupActionStatusValues,
  CleanupReasonCodeValues,
  FileCleanupStatusValues,
  HistoryItemStatusValues,
  OperationOutcomeValues,
  StartupChangeFailureReasonValues,
  StartupHistoryStateValues,
  SystemSettingChangeOutcomeValues,
} from '@/shared/contract.generated'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import english from '@labels/en-US.json'
import { i18n, textOr } from '@/shared/i18n'
import { LANGUAGES } from '@/shared/languages'
import { CATEGORIES, detailItems, expandedItems, OUTCOMES, PRIVACY_FAILURE_REASONS, parseRecords, deepCleanupTally, listedCounts, summarize, type HistoryRecord } from './history-model'

// The document the end-to-end test places in the data folder: the list reads its records as they come.
const fixture = JSON.parse(readFileSync(resolve(__dirname, '../../../../e2e/fixtures/history.json'), 'utf8')) as {
  records: unknown[]
}

const record = (category: string, payload: unknown, extra: Record<string, unknown> = {}) => ({
  schemaVersion: 2,
  operationId: `${category}-1`,
  category,
  startedAtMs: 1,
  finishedAtMs: 2,
  outcome: 'completed',
  dryRun: false,
  selectedItemCount: 4,
  affectedItemCount: 3,
  expectedBytes: 0,
  releasedBytes: null,
  releasedBytesIsEstimate: false,
  failedItemCount: 1,
  details: { type: category, payload },
  ...extra,
})

const one = (value: unknown): HistoryRecord => parseRecords([value])[0]!

describe('history records', () => {
  it('reads the stored records and leaves out one of an unknown category', () => {
    const records = parseRecords([...fixture.records, record('somethingNew', {}), 'junk'])
    expect(records.map((r) => r.category)).toEqual(['deepCleanup', 'largeFileCleanup', 'privacyCleanup'])
    expect(records[2]!.releasedBytes).toBeNull()
    expect(records[1]!.releasedBytes).toBe(6_442_450_944)
  })

  it.each([
    [record('deepCleanup', { cleanup: { selectedRuleIds: ['a', 'b'], expectedBytes: 0, actions: [{}, {}] }, applicationLeftovers: null }), 'summaries.deepCleanup', { count: 2 }],
    // The leftovers it says it removed are those that went, not every one it tried.
    [record('deepCleanup', { cleanup: { selectedRuleIds: ['a'], actions: [{}] }, applicationLeftovers: { actions: [{ status: 'completed' }, { status: 'failed' }, { status: 'completed' }] } }), 'summaries.deepCleanupWithLeftovers', { count: 1, items: 2 }],
    [record('deepCleanup', { cleanup: null, applicationLeftovers: { actions: [{ status: 'completed' }] } }), 'summaries.leftoversOnly', { count: 1 }],
    [record('duplicateFileCleanup', { items: [], omittedItemCount: 4 }), 'summaries.duplicateFileCleanup', { count: 3, selected: 4 }],
    [record('systemOptimization', { planId: 'p', restoration: true, items: [] }), 'summaries.systemRestoration', { count: 3, selected: 4 }],
    // The service writes restoration false: a restore is the change that sent every setting back.
    [record('systemOptimization', { planId: 'p', restoration: false, items: [{ settingId: 'a', desiredOptimized: false }, { settingId: 'b', desiredOptimized: false }] }), 'summaries.systemRestoration', { count: 3, selected: 4 }],
    [record('systemOptimization', { planId: 'p', restoration: false, items: [{ settingId: 'a', desiredOptimized: true }, { settingId: 'b', desiredOptimized: false }] }), 'summaries.systemOptimization', { count: 3, selected: 4 }],
    [record('systemOptimization', { planId: 'p', restoration: false, items: [] }), 'summaries.systemOptimization', { count: 3, selected: 4 }],
    [record('privacyCleanup', { planId: 'p', timeRange: 'today', items: [] }), 'summaries.privacyCleanup', { selected: 4, changed: 3 }],
    // A startup change says what it did: removed, disabled or enabled alike; a mixed one that it changed them.
    [record('startupManagement', { items: [{ desiredState: 'removed' }, { desiredState: 'removed' }] }), 'summaries.startupRemoved', { count: 3, selected: 4 }],
    [record('startupManagement', { items: [{ desiredState: 'disabled' }] }), 'summaries.startupDisabled', { count: 3, selected: 4 }],
    [record('startupManagement', { items: [{ desiredState: 'enabled' }] }), 'summaries.startupEnabled', { count: 3, selected: 4 }],
    [record('startupManagement', { items: [{ desiredState: 'enabled' }, { desiredState: 'disabled' }] }), 'summaries.startupManagement', { count: 3, selected: 4 }],
    [record('startupManagement', { items: [] }), 'summaries.startupManagement', { count: 3, selected: 4 }],
  ])('summarises %#', (value, key, values) => {
    expect(summarize(one(value))).toEqual({ key, values })
  })

  // A deep cleanup's record counts the files its rules removed; its lines count its rows, one
  // each, as the details list them.
  it.each([
    ['a rule held by its application, skipped with 2 locations', [{ status: 'blocked', reasonCode: 'runningProcesses', failedItemCount: 2 }], [], { processed: 0, skipped: 1, failed: 0 }],
    ['a rule cleaned around a mount reads done', [{ status: 'partial', reasonCode: 'mountedFileSystem', affectedItemCount: 5, failedItemCount: 1 }], [], { processed: 1, skipped: 0, failed: 0 }],
    ['a rule that could not remove 3 entries', [{ status: 'partial', reasonCode: 'itemsSkipped', affectedItemCount: 2, failedItemCount: 3 }], [], { processed: 0, skipped: 0, failed: 1 }],
    ['nothing to remove, stopped, never reached, cut short', [{ status: 'completed' }, { status: 'blocked', reasonCode: 'cancelled', failedItemCount: 1 }, { status: 'notReached' }, { status: 'cutShort' }], [], { processed: 1, skipped: 0, failed: 1 }],
    ['leftover locations, one each', [], ['completed', 'failed', 'cancelled', 'completed'], { processed: 2, skipped: 0, failed: 1 }],
  ])('counts the rows of a deep cleanup: %s', (_, actions, leftovers, tally) => {
    const deep = one(record('deepCleanup', {
      cleanup: { actions: actions.map((a, i) => ({ ruleId: `r${i}`, releasedBytes: 0, affectedItemCount: 0, ...a })) },
      applicationLeftovers: { actions: leftovers.map((status) => ({ status })) },
    }))
    expect(deepCleanupTally(deep)).toEqual(tally)
    expect(listedCounts(deep)).toEqual({ skipped: tally.skipped, failed: tally.failed })
  })

  it('leaves the counts of other categories as their records hold them', () => {
    const files = one(record('largeFileCleanup', { items: [] }))
    expect(deepCleanupTally(files)).toBeUndefined()
    expect(listedCounts(files)).toEqual({ skipped: 0, failed: 1 })
  })

  it('lists the details of every category with their outcome', () => {
    const uninstall = one(
      record('applicationUninstall', {
        batchId: 'b',
        restartRequired: false,
        applications: [
          {
            applicationName: 'Editor',
            applicationVersion: '2.1',
            applicationPublisher: null,
            actions: [
              { componentId: 'c1', status: 'completed', releasedBytes: 100 },
              { componentId: 'c2', status: 'failed', reason: 'applicationRunning', releasedBytes: 0 },
            ],
          },
        ],
      }),
    )
    expect(expandedItems(uninstall).items).toEqual([
      { title: 'Editor', subtitle: '2.1', statusKey: 'history.itemStatus.failed', tone: 'danger', bytes: 100, reasonKey: 'history.reasons.uninstall.applicationRunning' },
    ])
    const startup = one(
      record('startupManagement', {
        planId: null,
        items: [{ itemId: 'run.x', displayName: '', previousState: 'enabled', desiredState: 'disabled', status: 'changed', failureReason: null }],
      }),
    )
    // The states are named in the reader's language, never as the record's codes.
    expect(expandedItems(startup).items[0]).toMatchObject({
      title: 'run.x',
      subtitleKeys: ['history.startupStates.enabled', 'history.startupStates.disabled'],
      tone: 'success',
    })
    expect(expandedItems(startup).items[0]).not.toHaveProperty('subtitle')
    const privacy = one(
      record('privacyCleanup', {
        items: [
          { sourceId: 'chromium', kind: 'cookies', status: 'failed', affectedItemCount: 0, failureReason: 'browserRunning' },
          { sourceId: 'future', kind: 'holograms', status: 'failed', affectedItemCount: 0, failureReason: 'somethingNew' },
          // Cleared, with entries left by design: how many and why; a reason of a later build by its count alone.
          { sourceId: 'clipboard_history', kind: 'clipboardHistory', status: 'cleared', affectedItemCount: 3, leftItemCount: 2, leftReason: 'pinnedItemsKept' },
          { sourceId: 'clipboard_history', kind: 'clipboardHistory', status: 'cleared', affectedItemCount: 3, leftItemCount: 1, leftReason: 'somethingNew' },
          { sourceId: 'clipboard_history', kind: 'clipboardHistory', status: 'cleared', affectedItemCount: 5, leftItemCount: 0, leftReason: null },
        ],
      }),
    )
    expect(expandedItems(privacy).items).toMatchObject([
      { subtitleKeys: ['privacy.kinds.cookies'], reasonKey: 'privacy.failureReasons.browserRunning' },
      { subtitle: 'holograms', reason: 'somethingNew' },
      { count: 3, reasonKey: 'privacy.leftReasons.pinnedItemsKept', reasonCount: 2 },
      { count: 3, reasonKey: 'privacy.leftReasons.other', reasonCount: 1 },
      { count: 5 },
    ])
    expect(expandedItems(privacy).items[4]).not.toHaveProperty('reasonKey')
    // Sources by the names the privacy view showed: a profile beside its browser, a name the view
    // translates by its key; a record written before names were kept falls back to the id.
    const named = one(
      record('privacyCleanup', {
        items: [
          { sourceId: 'chromium', sourceName: 'Chromium', profileName: 'Person 1', kind: 'cookies', status: 'cleared' },
          { sourceId: 'vlc', sourceName: 'VLC', profileName: null, kind: 'playbackHistory', status: 'cleared' },
          { sourceId: 'shell_history', sourceName: 'Terminal and command history', kind: 'shellHistory', status: 'cleared' },
          { sourceId: 'seven_zip', kind: 'recentPaths', status: 'cleared' },
        ],
      }),
    )
    expect(expandedItems(named).items.map(({ title, titleKey }) => ({ title, titleKey }))).toEqual([
      { title: 'Chromium · Person 1', titleKey: undefined },
      { title: 'VLC', titleKey: 'privacy.sourceNames.vlc' },
      { title: 'Terminal and command history', titleKey: 'privacy.sourceNames.shell_history' },
      { title: 'seven_zip', titleKey: 'privacy.sourceNames.seven_zip' },
    ])
    // Settings by the names the optimization view shows; one this build has no texts for is named from its id.
    const settings = one(
      record('systemOptimization', {
        items: [
          { settingId: 'windows.personalization.disable-transparency', status: 'changed', failureReason: null },
          { settingId: 'windows.future.new-thing', status: 'failed', failureReason: null },
        ],
      }),
    )
    const [transparency, future] = detailItems(settings)
    expect(transparency!.titleKey).toBe('systemOptimization.items.windows_personalization_disable-transparency.name')
    const names = LANGUAGES.map((language) => {
      i18n.global.locale.value = language
      return textOr(transparency!.titleKey!, transparency!.title)
    })
    i18n.global.locale.value = 'en-US'
    expect(names).toEqual(['关闭透明效果', '關閉透明效果', '透明効果をオフ', '투명 효과 끄기', 'Turn off transparency effects'])
    expect(future).toMatchObject({ title: 'future · new thing', statusKey: 'history.itemStatus.failed' })
    const cleanup = one(record('deepCleanup', {
      cleanup: { actions: [
        { ruleId: 'r.one', status: 'partial', releasedBytes: 5, reasonCode: 'itemsSkipped' },
        { ruleId: 'r.two', status: 'failed', releasedBytes: 0, reasonCode: 'someFutureCode' },
      ] },
      applicationLeftovers: { actions: [
        { applicationName: 'Old app', applicationIdentifier: 'OldApp', path: 'C:\\Users\\ada\\AppData\\Roaming\\Old app', status: 'failed', reason: 'applicationRunning' },
        { applicationName: 'Older app', applicationIdentifier: 'OlderApp', status: 'completed', reason: null },
      ] },
    }))
    const [skipped, unknown, leftover, older] = expandedItems(cleanup).items
    expect(skipped).toMatchObject({ ruleId: 'r.one', statusKey: 'cleanup.outcomes.incomplete', tone: 'warning', reasonKey: 'history.reasons.cleanup.itemsSkipped' })
    expect(unknown).toMatchObject({ reason: 'someFutureCode' })
    expect(unknown).not.toHaveProperty('reasonKey')
    expect(leftover).toMatchObject({ title: 'Old app', subtitle: 'C:\\Users\\ada\\AppData\\Roaming\\Old app', reasonKey: 'history.reasons.leftovers.applicationRunning' })
    // A record written before folders were kept.
    expect(older).toMatchObject({ title: 'Older app', subtitle: 'OlderApp' })
    // A rule left alone on purpose reads as the cleanup result read it, one word per outcome; the
    // reason beside it says why.
    const onPurpose = one(record('deepCleanup', {
      cleanup: { actions: [
        { ruleId: 'app.gimp-cache', status: 'blocked', releasedBytes: 0, failedItemCount: 1, reasonCode: 'runningProcesses' },
        { ruleId: 'app.pip-cache', status: 'partial', releasedBytes: 9, affectedItemCount: 1, failedItemCount: 1, reasonCode: 'mountedFileSystem' },
        { ruleId: 'app.npm-cache', status: 'blocked', releasedBytes: 0, reasonCode: 'cancelled' },
        { ruleId: 'app.yarn-cache', status: 'blocked', releasedBytes: 0, reasonCode: 'requiredToolUnavailable' },
      ] },
    }))
    expect(detailItems(onPurpose).map((i) => [i.statusKey, i.tone, i.reasonKey])).toEqual([
      ['cleanup.outcomes.skipped', 'warning', 'history.reasons.cleanup.runningProcesses'],
      ['cleanup.outcomes.done', 'success', 'history.reasons.cleanup.mountedFileSystem'],
      ['cleanup.outcomes.cancelled', 'warning', 'history.reasons.cleanup.cancelled'],
      ['cleanup.outcomes.skipped', 'warning', 'history.reasons.cleanup.requiredToolUnavailable'],
    ])
    expect(listedCounts(onPurpose)).toEqual({ skipped: 2, failed: 0 })
  })

  // What the next start records of a run the program was stopped in: the run interrupted, its items
  // done, never reached or cut short.
  it('reads a run the program was stopped in as interrupted, with items not reached or cut short', () => {
    expect([...OUTCOMES]).toEqual([...OperationOutcomeValues])
    const stopped = one(
      record('systemOptimization', {
        planId: 'p',
        restoration: false,
        items: [
          { settingId: 'a', status: 'changed', failureReason: null, desiredOptimized: true },
          { settingId: 'b', status: 'cutShort', failureReason: null, desiredOptimized: true },
          { settingId: 'c', status: 'notReached', failureReason: null, desiredOptimized: true },
        ],
      }, { outcome: 'interrupted' }),
    )
    expect(stopped.outcome).toBe('interrupted')
    expect(detailItems(stopped).map((i) => [i.statusKey, i.tone])).toEqual([
      ['history.itemStatus.changed', 'success'],
      ['history.itemStatus.cutShort', 'danger'],
      ['history.itemStatus.notReached', 'neutral'],
    ])
    // An uninstaller that outlived the program is told as still running, not as the failure it may yet be.
    const uninstall = one(
      record('applicationUninstall', {
        applications: [
          { applicationName: 'Later', actions: [{ status: 'notReached' }] },
          { applicationName: 'Running', actions: [{ status: 'stillRunning', uninstaller: { pid: 7, startTime: 1, executable: '/bin/sh' } }] },
        ],
      }, { outcome: 'interrupted' }),
    )
    expect(detailItems(uninstall).map((i) => [i.statusKey, i.tone])).toEqual([
      ['history.itemStatus.notReached', 'neutral'],
      ['history.itemStatus.stillRunning', 'warning'],
    ])
    const files = one(
      record('duplicateFileCleanup', { items: [{ path: '/a', status: 'notReached' }], omittedItemCount: 0 }, { outcome: 'interrupted' }),
    )
    expect(detailItems(files)[0]).toMatchObject({ statusKey: 'history.itemStatus.notReached', tone: 'neutral' })
    const cleanup = one(
      record('deepCleanup', {
        cleanup: { actions: [{ ruleId: 'a', status: 'cutShort', reasonCode: null }, { ruleId: 'b', status: 'notReached', reasonCode: null }] },
        applicationLeftovers: null,
      }, { outcome: 'interrupted' }),
    )
    expect(detailItems(cleanup).map((i) => [i.statusKey, i.tone])).toEqual([
      ['history.itemStatus.cutShort', 'danger'],
      ['history.itemStatus.notReached', 'neutral'],
    ])
  })

  it('counts the items the record left out together with those beyond the shown limit', () => {
    const items = Array.from({ length: 5 }, (_, i) => ({ path: `/f${i}`, status: i === 4 ? 'failed' : 'deleted' }))
    const files = one(record('largeFileCleanup', { items, omittedItemCount: 45 }))
    const shown = expandedItems(files, 3)
    expect(shown.items.map((i) => i.title)).toEqual(['/f0', '/f1', '/f2'])
    expect(shown.more).toBe(47)
    expect(expandedItems(files).items[4]).toMatchObject({ statusKey: 'history.itemStatus.failed', tone: 'danger' })
  })
})

describe('history texts', () => {
  it('name each category as the navigation names its view, in every language', () => {
    const views: Record<string, string> = {
      deepCleanup: 'cleanup',
      largeFileCleanup: 'large-files',
      duplicateFileCleanup: 'duplicate-files',
      applicationUninstall: 'application-uninstall',
      startupManagement: 'startup',
      systemOptimization: 'system-optimization',
      privacyCleanup: 'privacy',
    }
    for (const language of ['en-US', 'zh-CN', 'zh-TW', 'ja-JP', 'ko-KR']) {
      const labels = JSON.parse(readFileSync(resolve(__dirname, `../../../../../catalog/labels/${language}.json`), 'utf8')) as {
        navigation: Record<string, string>
        history: { categories: Record<string, string> }
      }
      for (const category of CATEGORIES) {
        expect(labels.history.categories[category], `${language} ${category}`).toBe(labels.navigation[views[category]!])
      }
    }
  })

  it('exist for every category, outcome, summary and item status the view names', () => {
    const has = (key: string) =>
      key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], english) !== undefined
    const statuses = [
      ...['completed', 'deleted', 'changed', 'cleared', 'partial', 'previewed', 'unchanged', 'blocked', 'cancelled', 'failed', 'surprising'],
      ...HistoryItemStatusValues,
      ...ApplicationActionStatusValues,
      ...CleanupActionStatusValues,
      ...FileCleanupStatusValues,
    ]
    const keys = [
      ...[
        ...CATEGORIES.map((c) => `categories.${c}`),
        ...OUTCOMES.map((o) => `outcomes.${o}`),
        ...CATEGORIES.flatMap((c) => [summarize(one(record(c, { restoration: true }))).key, summarize(one(record(c, {}))).key]),
        ...['enabled', 'disabled', 'removed'].map((state) => summarize(one(record('startupManagement', { items: [{ desiredState: state }] }))).key),
        summarize(one(record('deepCleanup', { cleanup: {}, applicationLeftovers: {} }))).key,
        summarize(one(record('deepCleanup', { cleanup: null, applicationLeftovers: {} }))).key,
      ].map((key) => `history.${key}`),
      ...statuses.flatMap((status) => detailItems(one(record('largeFileCleanup', { items: [{ path: '/a', status }] }))).map((i) => i.statusKey)),
      ...detailItems(one(record('startupManagement', {
        items: [...StartupHistoryStateValues, 'surprising'].map((state) => ({ status: 'changed', previousState: state, desiredState: state })),
      }))).flatMap((i) => i.subtitleKeys!),
      ...detailItems(one(record('privacyCleanup', {
        items: PRIVACY_FAILURE_REASONS.map((failureReason) => ({ status: 'failed', kind: 'cookies', failureReason })),
      }))).flatMap((i) => [...i.subtitleKeys!, i.reasonKey!]),
      ...detailItems(one(record('deepCleanup', {
        cleanup: { actions: CleanupReasonCodeValues.map((reasonCode) => ({ ruleId: 'r', status: 'failed', reasonCode })) },
        applicationLeftovers: { actions: ApplicationLeftoverFailureReasonValues.map((reason) => ({ status: 'failed', reason })) },
      }))).map((i) => i.reasonKey!),
      ...detailItems(one(record('applicationUninstall', {
        applications: ApplicationUninstallFailureReasonValues.map((reason) => ({ actions: [{ status: 'failed', reason }] })),
      }))).map((i) => i.reasonKey!),
      ...detailItems(one(record('startupManagement', {
        items: StartupChangeFailureReasonValues.map((failureReason) => ({ status: 'failed', failureReason })),
      }))).map((i) => i.reasonKey!),
      ...detailItems(one(record('systemOptimization', {
        items: SystemSettingChangeOutcomeValues.map((failureReason) => ({ status: 'failed', failureReason })),
      }))).map((i) => i.reasonKey!),
    ]
    expect(keys.filter((k) => !has(k))).toEqual([])
  })
})
