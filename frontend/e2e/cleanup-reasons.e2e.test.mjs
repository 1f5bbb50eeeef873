// What the page says when the program leaves something alone on purpose, in the real executable,
// in English and in Japanese. A deep cleanup runs while an application holds its cache (a copy of
// sleep named "gimp") and with another file system mounted inside the pip cache: the held cache is
// not chosen by default and, chosen anyway, is skipped; the pip cache is cleaned around the mount;
// neither counts as a failure in the result, the notice or the history, and the cleaned cache
// leaves the list without a rescan. An analysis delete of a user folder is refused, and the page
// says it is a protected location.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { holdCacheAndMount } from './held-cache.mjs'
import { chooseLanguage } from './views.mjs'
import { SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const block = (bytes, fill) => Buffer.alloc(bytes, fill)

const app = await startApplication({
  files: {
    '.cache/pip/http/wheel-1.bin': block(256 * 1024, 1),
    '.cache/gimp/swap/tile.bin': block(128 * 1024, 2),
    // Large enough to be the analysis's largest tile.
    'Documents/thesis.odt': block(4 * 1024 * 1024, 4),
  },
})
const skip = reportSkip(app)

const held = holdCacheAndMount(app)

const LANGUAGES = {
  'en-US': {
    // One word per outcome, in the result and in the history alike; the reason beside it says why.
    skipped: 'Skipped',
    done: 'Done',
    completed: 'Cleanup complete',
    protectedTitle: 'Protected location',
    protectedMessage: /never deletes .* main folders such as Documents\. Nothing was deleted\./,
    historyCompleted: 'Completed',
    historySkipped: (count) => `${count} skipped`,
  },
  'ja-JP': {
    skipped: 'スキップ',
    done: '完了',
    completed: 'クリーンアップ完了',
    protectedTitle: '保護された場所',
    protectedMessage: /「ドキュメント」などの主要なフォルダーを削除しません。何も削除していません。/,
    historyCompleted: '完了',
    historySkipped: (count) => `${count} 件スキップ`,
  },
}

describe('what is left alone on purpose, said in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  // Registered before the suite's own hooks, so it runs before the program and its home go.
  after(() => held.release())
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), cleanup: held.cleanup })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

  async function cleanupRun(language) {
    const texts = LANGUAGES[language]
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    const gimpBox = page.locator('[data-testid="cleanup-rule-app.gimp-cache"]')
    const pipBox = page.locator('[data-testid="cleanup-rule-app.pip-cache"]')
    await gimpBox.waitFor()
    await pipBox.waitFor()
    // The cache a running application holds would only be skipped: it is not chosen by default.
    assert.equal(await gimpBox.isChecked(), false)
    assert.equal(await pipBox.isChecked(), true)
    await gimpBox.check()
    for (const box of await page.locator('[data-testid^="cleanup-rule-"]:checked').all()) {
      const id = await box.getAttribute('data-testid')
      if (id !== 'cleanup-rule-app.gimp-cache' && id !== 'cleanup-rule-app.pip-cache') await box.uncheck()
    }
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    assert.equal(await confirm.locator('[data-testid="cleanup-confirm-list"] > li').count(), 2)
    // The close of the running application is offered ticked; with it unticked, nothing is closed
    // and the held cache is skipped.
    for (const box of await confirm.locator('[data-testid="cleanup-close-app"] input').all()) await box.uncheck()
    await confirm.locator('.qm-modal-actions button').last().click()

    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    assert.equal(await text(result.locator('[data-rule="app.gimp-cache"] [data-testid="cleanup-result-outcome"]')), texts.skipped)
    if (held.mounted()) {
      assert.equal(await text(result.locator('[data-rule="app.pip-cache"] [data-testid="cleanup-result-outcome"]')), texts.done)
    }
    // Each figure counts rows: the held cache is the one skipped, the cache cleaned around its mount is done.
    assert.equal(await text(result.locator('[data-testid="cleanup-skipped-or-failed"]')), '1')
    await page.locator('.qm-toast', { hasText: texts.completed }).first().waitFor()
    assert.equal(await page.locator('.qm-toast.warning').count(), 0)
    // The cleaned cache leaves the list; the held one stays, as it was.
    await page.locator('.qm-cleanup-rule[data-rule="app.pip-cache"]').waitFor({ state: 'detached' })
    await page.locator('.qm-cleanup-rule[data-rule="app.gimp-cache"]').waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, `cleanup-reasons-${language}.png`) })

    assert.equal(existsSync(join(app.home, '.cache/pip/http/wheel-1.bin')), false)
    assert.equal(existsSync(join(app.home, '.cache/gimp/swap/tile.bin')), true)
    if (held.mounted()) assert.equal(existsSync(held.kept), true)

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const newest = page.locator('.qm-history-record').first()
    await newest.locator('.qm-history-skipped').waitFor()
    assert.equal(await text(newest.locator('.qm-badge.completed')), texts.historyCompleted)
    assert.equal(await text(newest.locator('.qm-history-skipped')), texts.historySkipped(1))
    assert.equal(await newest.locator('.qm-history-failed').count(), 0)
    // The record's rows say what the result rows said.
    await newest.click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    const badges = await details.locator('.qm-history-items .qm-badge').allInnerTexts()
    assert.deepEqual(badges.map((b) => b.trim()).sort(), [texts.done, texts.skipped].sort())
    await details.locator('.qm-modal-actions button').click()
    await details.waitFor({ state: 'detached' })
  }

  async function refusedDelete(language) {
    const texts = LANGUAGES[language]
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('.qm-view[data-view="analysis"]').waitFor()
    await page.locator('[data-testid="analysis-path"]').fill(app.home)
    await page.locator('[data-testid="analyze"]').click()
    await page.locator('[data-testid="analysis-treemap"]').waitFor()
    await page.locator('.qm-tile', { hasText: 'Documents' }).first().locator('button').click({ button: 'right' })
    const menu = page.locator('[data-testid="entry-menu"]')
    await menu.waitFor()
    await menu.getByRole('menuitem').last().click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    assert.match(await confirm.innerText(), /Documents/)
    await confirm.locator('.qm-modal-actions button').last().click()
    const toast = page.locator('.qm-toast.error')
    await toast.waitFor()
    assert.equal(await text(toast.locator('.qm-toast-title')), texts.protectedTitle)
    assert.match(await text(toast.locator('.qm-toast-text')), texts.protectedMessage)
    assert.equal(existsSync(join(app.home, 'Documents/thesis.odt')), true)
    await settled(page)
    await page.screenshot({ path: join(output, `analysis-protected-${language}.png`) })
    await toast.locator('.qm-toast-close').click()
    await toast.waitFor({ state: 'detached' })
  }

  it('in English: skips the held cache, cleans around the mount, refuses a user folder', async () => {
    await cleanupRun('en-US')
    await refusedDelete('en-US')
    assert.deepEqual(pageErrors, [])
  })

  it('in Japanese: says the same in its own words', async () => {
    // A fresh cache for the second run.
    mkdirSync(join(app.home, '.cache/pip/http'), { recursive: true })
    writeFileSync(join(app.home, '.cache/pip/http/wheel-2.bin'), block(256 * 1024, 3))
    await chooseLanguage(page, 'ja-JP')
    await cleanupRun('ja-JP')
    await refusedDelete('ja-JP')
    held.release()
    assert.deepEqual(pageErrors, [])
  })
})
