// The figures a run reports count one thing each and equal the rows beside them, in the real
// executable, in English and in Japanese. A deep cleanup runs while an application holds its cache
// (a copy of sleep named "gimp") and with another file system mounted inside the pip cache, whose
// three files go: the result, its notice and the history count rows (a rule or a leftover
// location), never the files the rules removed, and the rule cleaned around its mount is done, not
// skipped. A duplicate deletion's history expects the size its confirmation showed, the size the
// copies took on disk, which is also what it released.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { holdCacheAndMount } from './held-cache.mjs'
import { chooseLanguage } from './views.mjs'
import { SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const block = (bytes, fill) => Buffer.alloc(bytes, fill)
const pipFiles = (round) =>
  Object.fromEntries([1, 2, 3].map((i) => [`.cache/pip/http/wheel-${round}-${i}.bin`, block(64 * 1024, i)]))

// Copies one byte past a whole number of blocks: on disk each takes a block more than its length,
// so the two sizes of a selection differ in the figures shown.
const DUPLICATE_SETS = 12
const copyBytes = (set) => 200 * 1024 + 1 + set * 4096
const duplicates = mkdtempSync(join(tmpdir(), 'quillmere-run-counts-'))
function writeDuplicates(round) {
  const paths = []
  for (let set = 0; set < DUPLICATE_SETS; set++) {
    const content = block(copyBytes(set), 16 * round + set + 1)
    for (const folder of ['a', 'bbb']) {
      mkdirSync(join(duplicates, folder), { recursive: true })
      const path = join(duplicates, folder, `r${round}-${set}.bin`)
      writeFileSync(path, content)
      paths.push(path)
    }
  }
  // A note of each folder's own keeps the two folders from being one duplicate folder.
  for (const folder of ['a', 'bbb']) writeFileSync(join(duplicates, folder, 'note.txt'), `${folder} only`)
  return paths
}

const settings = {
  settings: { language: 'en-US', theme: 'light', largeFileMinimumBytes: 100 * 1024 * 1024, duplicateFileMinimumBytes: 200 * 1024, duplicateKeeperRule: 'shortestPath' },
  storageScopePreferences: { schemaVersion: 3, selectedPaths: { analysis: null, 'large-files': [], 'duplicate-files': [duplicates] }, recentFolders: [], duplicateFileProtectedPaths: [] },
}
const app = await startApplication({
  files: {
    ...pipFiles(1),
    '.cache/gimp/swap/tile.bin': block(128 * 1024, 9),
    'config/app.quillmere.desktop/settings.json': JSON.stringify(settings),
  },
})
const skip = reportSkip(app)

const held = holdCacheAndMount(app)

const LANGUAGES = {
  'en-US': {
    completed: 'Cleanup complete',
    notice: (size) => `1 item processed and ${size} removed; 1 skipped or failed`,
    outcomes: { done: 'Done', skipped: 'Skipped', incomplete: 'Could not complete' },
    listed: '1 skipped',
    items: '2 selected · 1 done · 1 skipped · 0 failed',
    expected: (size) => `Expected ${size}`,
  },
  'ja-JP': {
    completed: 'クリーンアップ完了',
    notice: (size) => `1 件を処理し ${size} を削除しました。1 件はスキップまたは失敗しました`,
    outcomes: { done: '完了', skipped: 'スキップ', incomplete: '完了できませんでした' },
    listed: '1 件スキップ',
    items: '選択 2 · 完了 1 · スキップ 1 · 失敗 0',
    expected: (size) => `予定 ${size}`,
  },
}

describe('run figures that count one thing each, in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  // Registered before the suite's own hooks, so it runs before the program and its home go.
  after(() => held.release())
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => {
      held.cleanup()
      rmSync(duplicates, { recursive: true, force: true })
    },
  })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()
  const count = (list, word) => list.filter((shown) => shown === word).length

  async function deepCleanup(language, round) {
    const texts = LANGUAGES[language]
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-scan"]:not([disabled])').waitFor()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    const gimpBox = page.locator('[data-testid="cleanup-rule-app.gimp-cache"]')
    await gimpBox.waitFor()
    await page.locator('[data-testid="cleanup-rule-app.pip-cache"]').waitFor()
    for (const box of await page.locator('[data-testid^="cleanup-rule-"]:checked').all()) {
      if ((await box.getAttribute('data-testid')) !== 'cleanup-rule-app.pip-cache') await box.uncheck()
    }
    await gimpBox.check()
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    assert.equal(await confirm.locator('[data-testid="cleanup-confirm-list"] > li').count(), 2)
    // The close of the running application is offered ticked; unticked, the cache it holds is skipped.
    for (const box of await confirm.locator('[data-testid="cleanup-close-app"] input').all()) await box.uncheck()
    await confirm.locator('.qm-modal-actions button').last().click()

    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    const outcomes = (await result.locator('[data-testid="cleanup-result-outcome"]').allInnerTexts()).map((o) => o.trim())
    assert.deepEqual(outcomes.sort(), [texts.outcomes.done, texts.outcomes.skipped].sort())
    // Each figure is the number of rows that read so; three files went, one row is done.
    const figure = async (id) => Number(await text(result.locator(`[data-testid="${id}"]`)))
    assert.equal(await figure('cleanup-skipped-or-failed'), count(outcomes, texts.outcomes.skipped) + count(outcomes, texts.outcomes.incomplete))
    assert.equal(await figure('cleanup-processed'), count(outcomes, texts.outcomes.done))
    assert.deepEqual([await figure('cleanup-processed'), await figure('cleanup-skipped-or-failed')], [1, 1])
    const toast = page.locator('.qm-toast', { has: page.locator('.qm-toast-title', { hasText: texts.completed }) }).last()
    assert.equal(await text(toast.locator('.qm-toast-text')), texts.notice(await text(result.locator('[data-testid="cleanup-released"]'))))
    for (let i = 1; i <= 3; i++) assert.equal(existsSync(join(app.home, `.cache/pip/http/wheel-${round}-${i}.bin`)), false)
    assert.equal(existsSync(join(app.home, '.cache/gimp/swap/tile.bin')), true)
    if (held.mounted()) assert.equal(existsSync(held.kept), true)
    await settled(page)
    await page.screenshot({ path: join(output, `run-counts-cleanup-${language}.png`) })

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    const newest = page.locator('[data-testid="history-list"] .qm-history-record').first()
    await newest.locator('.qm-history-skipped').waitFor()
    assert.equal(await newest.getAttribute('data-category'), 'deepCleanup')
    assert.equal(await text(newest.locator('.qm-history-skipped')), texts.listed)
    assert.equal(await newest.locator('.qm-history-failed').count(), 0)
    await newest.click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    assert.equal(await text(details.locator('[data-testid="history-items"]')), texts.items)
    const badges = (await details.locator('.qm-history-items .qm-badge').allInnerTexts()).map((b) => b.trim())
    assert.deepEqual(badges.sort(), outcomes.sort())
    await page.keyboard.press('Escape')
    await details.waitFor({ state: 'detached' })
  }

  async function duplicateDeletion(language, round) {
    const texts = LANGUAGES[language]
    const paths = writeDuplicates(round)
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
    await page.locator('[data-testid="duplicate-scan"]').click()
    await page.locator('[data-testid="duplicate-scan"]:not([disabled])').waitFor()
    const groups = page.locator('[data-testid="duplicate-groups"] > li')
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="duplicate-groups"] > li').length === n, DUPLICATE_SETS)
    await page.locator('[data-testid="duplicate-smart-select"]').click()
    await page.locator('[data-testid="duplicate-keeper-menu"] [data-rule="shortestPath"]').click()
    assert.equal(await page.locator('[data-testid="duplicate-groups"] input[type="checkbox"]:checked').count(), DUPLICATE_SETS)

    await page.locator('[data-testid="duplicate-delete"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    const confirmed = (await text(confirm.locator('.qm-confirm-detail'))).split('·').pop().trim()
    await confirm.locator('.qm-button.danger').click()
    await confirm.waitFor({ state: 'detached' })
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="duplicate-groups"] > li').length === 0)
    assert.equal(await groups.count(), 0)
    // The copies in the longer folder went; the ones the rule kept stayed.
    for (const path of paths) assert.equal(existsSync(path), path.startsWith(join(duplicates, 'a')), path)

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    const newest = page.locator('[data-testid="history-list"] .qm-history-record[data-category="duplicateFileCleanup"]').first()
    await newest.waitFor()
    assert.equal(await text(newest.locator('.qm-history-bytes small')), texts.expected(confirmed))
    await newest.click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    assert.equal(await text(details.locator('[data-testid="history-expected"]')), confirmed)
    // What it expected to free is what it freed: the same measure on both sides.
    assert.equal(await text(newest.locator('.qm-history-released')), confirmed)
    await settled(page)
    await page.screenshot({ path: join(output, `run-counts-duplicates-history-${language}.png`) })
    await page.keyboard.press('Escape')
    await details.waitFor({ state: 'detached' })
  }

  it('in English: counts rows in the cleanup result, its notice and its history; a duplicate deletion expects what it confirmed', async () => {
    await deepCleanup('en-US', 1)
    await duplicateDeletion('en-US', 1)
    assert.deepEqual(pageErrors, [])
  })

  it('in Japanese: the same figures in its own words', async () => {
    mkdirSync(join(app.home, '.cache/pip/http'), { recursive: true })
    for (const [path, content] of Object.entries(pipFiles(2))) writeFileSync(join(app.home, path), content)
    await chooseLanguage(page, 'ja-JP')
    await deepCleanup('ja-JP', 2)
    await duplicateDeletion('ja-JP', 2)
    held.release()
    assert.deepEqual(pageErrors, [])
  })
})
