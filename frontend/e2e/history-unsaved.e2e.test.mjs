// A run whose history cannot be written says so, in the real executable, in English and in
// Japanese: a file mounted over the history document lets the program read it but never replace
// it, so every write of the history fails as the program makes it. A deep cleanup and a privacy clean each change the disk, then warn that the run
// is missing from the history; the program's log says the write failed.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { privacyDatabase as database, privacyRows } from './privacy-fixtures.mjs'
import { chooseLanguage } from './views.mjs'
import { expectNoRecords, pinHistoryDocument, unsavedRun } from './history-unsaved.mjs'
import { SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const places = database('firefox-places.sql')
const pipFile = (round) => [`.cache/pip/http/wheel-${round}.bin`, Buffer.alloc(96 * 1024, round)]

const app = await startApplication({
  files: {
    [pipFile(1)[0]]: pipFile(1)[1],
    '.mozilla/firefox/profiles.ini': '[Profile0]\nName=default\nPath=abc.default\n',
    '.mozilla/firefox/abc.default/places.sqlite': places,
    '.mozilla/firefox/abc.default/favicons.sqlite': database('firefox-favicons.sql'),
  },
})
const locked = app.skip ? { skip: app.skip, release: () => {} } : pinHistoryDocument(app.home)
const skip = reportSkip(locked)
// A program started for nothing is not left running.
if (locked.skip && app.url) await app.stop()

const visits = () =>
  Number(execFileSync('sqlite3', [join(app.home, '.mozilla/firefox/abc.default/places.sqlite'), 'SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type <> 7']).toString().trim())

describe('runs the history could not record, said in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  // Registered before the suite's own hooks, so the mount goes before the home does.
  after(() => locked.release())
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  const { item } = privacyRows(() => page)

  async function deepCleanup(language, round) {
    const unsaved = unsavedRun(app, 'cleanup_history_save_failed')
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-scan"]:not([disabled])').waitFor()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    await page.locator('[data-testid="cleanup-rule-app.pip-cache"]').waitFor()
    for (const box of await page.locator('[data-testid^="cleanup-rule-"]:checked').all()) {
      if ((await box.getAttribute('data-testid')) !== 'cleanup-rule-app.pip-cache') await box.uncheck()
    }
    await page.locator('[data-testid="cleanup-rule-app.pip-cache"]').check()
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    await confirm.locator('.qm-modal-actions button').last().click()
    await page.locator('[data-testid="cleanup-result"]').waitFor()
    await unsaved.warned(page, language)
    assert.equal(existsSync(join(app.home, pipFile(round)[0])), false)
    await settled(page)
    await page.screenshot({ path: join(output, `history-unsaved-cleanup-${language}.png`) })
  }

  async function privacyClean(language) {
    const unsaved = unsavedRun(app, 'privacy_history_save_failed')
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('[data-testid="privacy-time-range"]').selectOption('allTime')
    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-scan"]:not([disabled])').waitFor()
    await item('firefox', 'browsingHistory').waitFor()
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    await item('firefox', 'browsingHistory').locator('[data-testid="privacy-item-toggle"]').check()
    assert.ok(visits() > 0)
    await page.locator('[data-testid="privacy-clean"]').click()
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await page.locator('[data-testid="privacy-confirm"]').click()
    await page.locator('[data-testid="privacy-result"]').waitFor()
    assert.equal(visits(), 0)
    // The result is a dialog: the warning beside it is dismissed once it is closed.
    await page.locator('[data-testid="privacy-result-close"]').click()
    await unsaved.warned(page, language)
  }

  it('in English: a deep cleanup and a privacy clean change what they should and warn that the history lacks them', async () => {
    await deepCleanup('en-US', 1)
    await privacyClean('en-US')
    await expectNoRecords(page)
    assert.deepEqual(pageErrors, [])
  })

  it('in Japanese: the same warning in its own words', async () => {
    const [path, content] = pipFile(2)
    mkdirSync(join(app.home, '.cache/pip/http'), { recursive: true })
    writeFileSync(join(app.home, path), content)
    writeFileSync(join(app.home, '.mozilla/firefox/abc.default/places.sqlite'), places)
    await chooseLanguage(page, 'ja-JP')
    await deepCleanup('ja-JP', 2)
    await privacyClean('ja-JP')
    await expectNoRecords(page)
    assert.deepEqual(pageErrors, [])
  })
})
