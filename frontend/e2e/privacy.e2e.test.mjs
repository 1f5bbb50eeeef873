// The privacy view in the real executable over a generated home with a Chromium profile and a
// Firefox profile, their databases built from SQL scripts: a scan, the details of the Firefox
// history, a confirmed cleanup, and (the test's own browser being a running Chromium) the close
// dialog, skipped so that only Firefox is cleared; screenshots in English and Japanese.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const fixtures = join(import.meta.dirname, 'fixtures', 'privacy')

function database(script) {
  const folder = mkdtempSync(join(tmpdir(), 'quillmere-privacy-db-'))
  const file = join(folder, 'db.sqlite')
  execFileSync('sqlite3', [file], { input: readFileSync(join(fixtures, script)) })
  const bytes = readFileSync(file)
  rmSync(folder, { recursive: true, force: true })
  return bytes
}

const places = database('firefox-places.sql')
const app = await startApplication({
  files: {
    'config/chromium/Default/History': database('chromium-history.sql'),
    '.mozilla/firefox/profiles.ini': '[Profile0]\nName=default\nPath=abc.default\n',
    '.mozilla/firefox/abc.default/places.sqlite': places,
  },
})
const skip = reportSkip(app)

function visits(home, where = '') {
  return Number(
    execFileSync('sqlite3', [join(home, '.mozilla/firefox/abc.default/places.sqlite'), `SELECT COUNT(*) FROM moz_historyvisits ${where}`])
      .toString()
      .trim(),
  )
}

describe('privacy cleanup in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  const source = (id) => page.locator(`.qm-privacy-source[data-source="${id}"]`)
  const item = (id, kind) => source(id).locator(`.qm-privacy-item[data-kind="${kind}"]`)

  it('scans both profiles and pages the details of the Firefox history', async () => {
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor({ timeout: 15_000 })
    await page.locator('[data-testid="privacy-time-range"]').selectOption('allTime')
    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-sources"]').waitFor({ timeout: 60_000 })

    await item('firefox', 'browsingHistory').waitFor()
    await item('chromium', 'browsingHistory').waitFor()
    // The test's own headless Chromium runs on a profile of its own: this one is not in use.
    assert.equal(await source('chromium').getAttribute('data-capability'), 'ready')
    assert.equal(await item('firefox', 'browsingHistory').getAttribute('data-capability'), 'ready')

    await item('firefox', 'browsingHistory').locator('[data-testid="privacy-details"]').click()
    const details = page.locator('[data-testid="privacy-details-list"]')
    await details.waitFor({ timeout: 15_000 })
    // The list is shown before its first page arrives; wait for the entry rather than read at once.
    await details.getByText('https://a.example/').first().waitFor({ timeout: 15_000 })
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-scan-en.png'), fullPage: true })
  })

  it('confirms, skips the running Chromium and clears only the Firefox history', {
    skip: 'needs a Chromium of this user on the scanned profile; the test browser runs on its own profile and no longer counts',
  }, async () => {
    const toggle = (id, kind) => item(id, kind).locator('[data-testid="privacy-item-toggle"]')
    // Only the two histories: what the scan ticked by default is unticked first.
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    for (const [id, kind] of [['firefox', 'browsingHistory'], ['chromium', 'browsingHistory']]) await toggle(id, kind).check()
    assert.equal(await page.locator('[data-testid="privacy-item-toggle"]:checked').count(), 2)
    await page.locator('[data-testid="privacy-clean"]').click()
    const dialog = page.locator('[data-testid="privacy-dialog"]')
    await dialog.waitFor({ timeout: 15_000 })
    assert.equal(await page.locator('[data-testid="privacy-confirm"]').isDisabled(), true)
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-confirm-en.png') })
    await page.locator('[data-testid="privacy-confirm"]').click()

    await page.locator('[data-testid="privacy-dialog"][data-stage="close"]').waitFor({ timeout: 15_000 })
    assert.ok((await page.locator('[data-testid="privacy-running"]').innerText()).includes('Chromium'))
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-close-en.png') })
    await page.locator('[data-testid="privacy-skip"]').click()

    const result = page.locator('[data-testid="privacy-result"]')
    await result.waitFor({ timeout: 60_000 })
    assert.match(await result.innerText(), /Cleared and verified \d+ privacy traces/)
    assert.equal(visits(app.home, 'WHERE visit_type <> 7'), 0)
    // Downloads were not chosen; the Chromium profile was left alone.
    assert.equal(visits(app.home, 'WHERE visit_type = 7'), 3)
    const chromiumVisits = execFileSync('sqlite3', [join(app.home, 'config/chromium/Default/History'), 'SELECT COUNT(*) FROM visits'])
    assert.equal(chromiumVisits.toString().trim(), '5')
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-result-en.png') })
    await page.locator('[data-testid="privacy-result-close"]').click()
    assert.equal(await item('firefox', 'browsingHistory').getAttribute('data-capability'), 'empty')
  })

  it('shows the view in Japanese', async () => {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator('[role="option"][data-value="ja-JP"]').click()
    await page.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor({ timeout: 15_000 })
    assert.ok((await page.locator('.qm-privacy-group[data-group="browsers"] h2').innerText()).includes('ブラウザー'))
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-scan-ja.png'), fullPage: true })
    assert.deepEqual(pageErrors, [])
  })
})
