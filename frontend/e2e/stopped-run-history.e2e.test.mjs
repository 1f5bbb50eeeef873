// A change the program was killed in, as its next start finds it: the run's note in the data
// folder, beside a note that is none of the program's (nested far beyond any record). The start
// sets the stranger aside and goes on, records the stopped run from its note, and the history
// shows that run as interrupted, each item as done, cut short or not reached.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const notes = 'data/app.quillmere.desktop/operation-notes'
const header = (operationId) => JSON.stringify({ operationId, kind: 'startup_change', startedAtMs: 1765600000000 })
const item = (itemId, displayName, status) => ({
  itemId,
  displayName,
  previousState: 'enabled',
  desiredState: 'disabled',
  status,
  failureReason: null,
})
// The record as the run noted it before its batch: the item the call had finished, the one it was
// in, and the one it never began.
const record = {
  schemaVersion: 2,
  operationId: `startup-change-${'a'.repeat(24)}`,
  category: 'startupManagement',
  startedAtMs: 1765600000000,
  finishedAtMs: 1765600000050,
  outcome: 'completedWithWarnings',
  dryRun: false,
  selectedItemCount: 3,
  affectedItemCount: 1,
  expectedBytes: 0,
  releasedBytes: null,
  releasedBytesIsEstimate: false,
  failedItemCount: 1,
  details: {
    type: 'startupManagement',
    payload: {
      planId: `startup-plan-${'a'.repeat(24)}`,
      items: [item('run.sync', 'Sync Agent', 'changed'), item('run.chat', 'Chat Helper', 'cutShort'), item('run.updater', 'Updater', 'notReached')],
    },
  },
}
const deep = `${header(9)}\n${'{"record":'.repeat(100_000)}1${'}'.repeat(100_000)}\n`

const app = await startApplication({
  files: {
    [`${notes}/1765600000000-3.jsonl`]: `${header(3)}\n${JSON.stringify({ item: 0, record })}\n`,
    [`${notes}/1-stranger.jsonl`]: deep,
  },
})
const skip = reportSkip(app)

describe('a run the program was stopped in, at the next start', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  it('sets aside the note that is no note, and shows the stopped run as interrupted', async () => {
    assert.ok(existsSync(join(app.home, notes, '1-stranger.jsonl.unreadable')))
    assert.ok(!existsSync(join(app.home, notes, '1-stranger.jsonl')))
    // Recorded, so the note is gone.
    assert.ok(!existsSync(join(app.home, notes, '1765600000000-3.jsonl')))

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor({ timeout: 15_000 })
    const records = page.locator('.qm-history-record')
    assert.equal(await records.count(), 1)
    assert.equal((await records.nth(0).locator('.qm-badge.interrupted').innerText()).trim(), 'Interrupted')

    await records.nth(0).click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    assert.match(await details.innerText(), /Interrupted/)
    const rows = await details.locator('.qm-history-items li').evaluateAll((nodes) =>
      nodes.map((n) => [n.querySelector('.qm-history-item-title')?.textContent?.trim(), n.querySelector('.qm-badge')?.textContent?.trim()]),
    )
    assert.deepEqual(rows, [
      ['Sync Agent', 'Changed'],
      ['Chat Helper', 'Cut short'],
      ['Updater', 'Not reached'],
    ])
    await settled(page)
    await page.screenshot({ path: join(output, 'history-interrupted.png') })
    assert.deepEqual(pageErrors, [])
  })
})
