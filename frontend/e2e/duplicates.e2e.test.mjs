// The duplicate finder driven in the real executable: a generated folder is scanned with one of
// its folders protected, the groups are paged in (also by a category filter), copies are chosen
// by the keeper rule and deleted after confirmation, and the files on disk are checked. A result
// of more groups than one page is chosen by the keeper rule as a whole, pages read or not.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const SETS = 50
/** Two of the smallest pairs are videos: their groups come last, beyond the first page of 40. */
const VIDEO_SETS = [1, 2]
/** Sets with a further copy in the protected folder. */
const VAULT_SETS = [20, 21]

const fileName = (set) => (VIDEO_SETS.includes(set) ? `clip-${set}.mp4` : `img-${set}.jpg`)
const backupName = (set) => fileName(set).replace('.', ' (copy).')

/** 50 sets of two to four copies, with some in a protected folder, and a few lone files. */
function generateTree() {
  const root = mkdtempSync(join(tmpdir(), 'quillmere-duplicates-'))
  for (const folder of ['photos', 'backup', 'old', 'vault']) mkdirSync(join(root, folder), { recursive: true })
  for (let set = 0; set < SETS; set++) {
    // Larger sets free more, so they are listed first.
    const content = Buffer.alloc(300 * 1024 + set * 4096, set + 1)
    writeFileSync(join(root, 'photos', fileName(set)), content)
    writeFileSync(join(root, 'backup', backupName(set)), content)
    if (set % 5 === 0) writeFileSync(join(root, 'old', fileName(set)), content)
    if (VAULT_SETS.includes(set)) writeFileSync(join(root, 'vault', fileName(set)), content)
  }
  writeFileSync(join(root, 'photos', 'own.txt'), 'photos only')
  writeFileSync(join(root, 'backup', 'own.txt'), 'backup only, longer')
  return root
}

/** More groups than four pages of 40 hold: the first page comes with the scan's answer. */
const BULK_SETS = 154

/**
 * `BULK_SETS` sets below `folder` of the tree: each a file in "a", its copy in "bb", and for
 * every `thirdEvery`th set a third copy in "ccc". The sizes differ from set to set and from the
 * first test's files, and the fill byte from the other bulk folder's, so no copy of one set
 * matches a file of any other set; a small note of its own in each folder keeps "a" and "bb"
 * from being one duplicate folder. Answers each set's paths, the one the shortest-path rule
 * keeps first.
 */
function generateBulk(folder, fill, thirdEvery) {
  const sets = []
  for (const sub of ['a', 'bb', 'ccc']) {
    mkdirSync(join(tree, folder, sub), { recursive: true })
    writeFileSync(join(tree, folder, sub, 'note.txt'), `${folder}/${sub} only`)
  }
  for (let set = 0; set < BULK_SETS; set++) {
    const content = Buffer.alloc(201 * 1024 + set * 512, fill)
    const paths = ['a', 'bb', ...(set % thirdEvery === 0 ? ['ccc'] : [])].map((sub) => join(tree, folder, sub, `f-${set}.bin`))
    for (const path of paths) writeFileSync(path, content)
    sets.push(paths)
  }
  return sets
}

const tree = generateTree()
const vault = join(tree, 'vault')
const settings = {
  settings: {
    language: 'en-US',
    theme: 'light',
    largeFileMinimumBytes: 100 * 1024 * 1024,
    duplicateFileMinimumBytes: 200 * 1024,
    duplicateKeeperRule: 'newestModified',
  },
  storageScopePreferences: {
    schemaVersion: 3,
    selectedPaths: { analysis: null, 'large-files': [], 'duplicate-files': [tree, vault] },
    recentFolders: [],
    duplicateFileProtectedPaths: [vault],
  },
}
const app = await startApplication({
  files: { 'config/app.quillmere.desktop/settings.json': JSON.stringify(settings) },
})
const skip = reportSkip(app)

describe('duplicate finder in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(tree, { recursive: true, force: true }),
  })

  const groups = () => page.locator('[data-testid="duplicate-groups"] > li')
  const groupCount = (count) =>
    page.waitForFunction((n) => document.querySelectorAll('[data-testid="duplicate-groups"] > li').length === n, count)
  const checked = () => page.locator('[data-testid="duplicate-groups"] input[type="checkbox"]:checked').count()

  it('scans, pages by category, selects by the keeper rule and deletes after confirmation', async () => {
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
    await page.locator('.qm-view[data-view="duplicate-files"]').waitFor()
    const locations = page.locator('[data-testid="duplicate-locations"] > li')
    await locations.first().waitFor()
    assert.deepEqual(await locations.evaluateAll((all) => all.map((li) => li.dataset.state)), ['cleanable', 'protected'])

    await page.locator('[data-testid="duplicate-scan"]').click()
    await page.locator('[data-testid="duplicate-summary"]').waitFor()
    await page.locator('[data-testid="duplicate-load-more"]').waitFor()
    assert.equal(await groups().count(), 40)
    // A group's line names its file size and the disk space it frees apart.
    const facts = (await groups().first().locator('.qm-dup-group-facts').innerText()).trim()
    assert.match(facts, /^Duplicate files · \d+ copies of [\d.,]+ \S+ · [\d.,]+ \S+ of disk space can be freed$/)

    // No video group is on the first page, yet the chips count every group of the result;
    // choosing the category reads on until one arrives.
    const categories = page.locator('[data-testid="duplicate-categories"]')
    assert.equal((await categories.locator('[data-category="all"] small').innerText()).trim(), String(SETS))
    assert.equal((await categories.locator('[data-category="image"] small').innerText()).trim(), String(SETS - VIDEO_SETS.length))
    assert.equal((await categories.locator('[data-category="video"] small').innerText()).trim(), String(VIDEO_SETS.length))
    await categories.locator('[data-category="video"]').click()
    await groupCount(VIDEO_SETS.length)
    const names = await page.locator('[data-testid="duplicate-groups"] .qm-dup-group-name').allInnerTexts()
    assert.ok(names.every((name) => name.endsWith('.mp4')), names.join(', '))
    assert.equal((await categories.locator('[data-category="video"] small').innerText()).trim(), String(VIDEO_SETS.length))
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-video.png') })
    await categories.locator('[data-category="all"]').click()
    await groupCount(SETS)
    assert.equal(await page.locator('[data-testid="duplicate-load-more"]').count(), 0)

    // Protected copies can never be ticked.
    const guarded = page.locator('[data-testid="duplicate-groups"] [data-policy="protected"] input[type="checkbox"]')
    assert.equal(await guarded.count(), VAULT_SETS.length)
    for (const box of await guarded.all()) assert.ok(await box.isDisabled())

    await page.locator('[data-testid="duplicate-smart-select"]').click()
    await page.locator('[data-testid="duplicate-keeper-menu"] [data-rule="shortestPath"]').click()
    // Every copy but one per set; beside a protected copy every cleanable one.
    const expected = SETS + SETS / 5 + VAULT_SETS.length
    assert.equal(await checked(), expected)
    // Pressing a group's button again, with exactly its copies selected, clears that group.
    const firstGroup = groups().first()
    const firstSelected = await firstGroup.locator('input[type="checkbox"]:checked').count()
    await firstGroup.locator('[data-testid="duplicate-select-copies"]').click()
    assert.equal(await checked(), expected - firstSelected)
    await firstGroup.locator('[data-testid="duplicate-select-copies"]').click()
    assert.equal(await checked(), expected)
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates.png') })

    await page.locator('[data-testid="duplicate-delete"]').click()
    await page.locator('[data-testid="confirm-dialog"]').waitFor()
    // The confirmation names the first copies it deletes and counts the rest.
    const listed = page.locator('[data-testid="confirm-paths"] li')
    const ticked = await page
      .locator('[data-testid="duplicate-groups"] .qm-dup-entry.selected .qm-dup-entry-path')
      .allInnerTexts()
    assert.deepEqual((await listed.allInnerTexts()).slice(0, 12).map((p) => p.trim()), ticked.slice(0, 12).map((p) => p.trim()))
    assert.equal((await listed.last().innerText()).trim(), `and ${expected - 12} more`)
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-confirm.png') })
    // The deletion is held back until its progress has been seen; the back end sends no
    // progress of its own for it, so the page shows what it sent and the time running.
    let release
    const released = new Promise((done) => (release = done))
    await page.route('**/ipc/delete_duplicate_files_permanently', async (route) => {
      await released
      await route.continue()
    })
    await page.locator('[data-testid="confirm-dialog"] .qm-button.danger').click()
    const running = page.locator('[data-testid="deletion-progress"]')
    await running.waitFor()
    assert.match(await running.innerText(), new RegExp(`Deleting ${expected} copies`))
    await page.screenshot({ path: join(output, 'duplicates-deleting.png') })
    release()
    await running.waitFor({ state: 'detached' })
    await page.unroute('**/ipc/delete_duplicate_files_permanently')
    await groupCount(0)
    const toast = page.locator('.qm-toast', { hasText: 'Duplicate cleanup complete' })
    await toast.waitFor()
    assert.match(await toast.innerText(), new RegExp(`Deleted ${expected} duplicates and released .+; 0 failed`))

    // The keeper rule keeps the shortest path of each set ("old" before "photos"); a set with a
    // protected copy keeps only that one.
    for (let set = 0; set < SETS; set++) {
      const inVault = VAULT_SETS.includes(set)
      const kept = inVault
        ? join(vault, fileName(set))
        : set % 5 === 0
          ? join(tree, 'old', fileName(set))
          : join(tree, 'photos', fileName(set))
      assert.ok(existsSync(kept), kept)
      assert.ok(!existsSync(join(tree, 'backup', backupName(set))), backupName(set))
      if (inVault) assert.ok(!existsSync(join(tree, 'photos', fileName(set))), fileName(set))
    }
    assert.ok(existsSync(join(tree, 'photos', 'own.txt')))
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-deleted.png') })
    assert.deepEqual(pageErrors, [])
  })

  const selectionText = () => page.locator('[data-testid="duplicate-selection"]').innerText()
  const loadedCount = (count) =>
    page.waitForFunction((n) => document.querySelectorAll('[data-testid="duplicate-groups"] > li').length === n, count)

  /** Scans the tree again; the groups left by the earlier tests are singles and form none. */
  async function scanBulk() {
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
    await page.locator('[data-testid="duplicate-scan"]').click()
    const summary = page.locator('[data-testid="duplicate-summary"]', { hasText: `${BULK_SETS} groups` })
    await summary.waitFor()
    await page.locator('[data-testid="duplicate-load-more"]').waitFor()
    await loadedCount(40)
  }

  async function chooseShortestPath() {
    await page.locator('[data-testid="duplicate-smart-select"]').click()
    await page.locator('[data-testid="duplicate-keeper-menu"] [data-rule="shortestPath"]').click()
  }

  /**
   * Deletes the selection after confirmation and checks what the confirmation told against what
   * the page showed and what was deleted: on disk each set keeps exactly its first path, and the
   * history holds the deletion with the same count.
   */
  async function deleteAndCheck(sets, expected) {
    const shown = await selectionText()
    assert.match(shown, new RegExp(`^${expected} selected · `))
    await page.locator('[data-testid="duplicate-delete"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.ok((await dialog.innerText()).includes(shown), `${await dialog.innerText()} tells ${shown}`)
    await dialog.locator('.qm-button.danger').click()
    const toast = page.locator('.qm-toast', { hasText: `Deleted ${expected} duplicates and released` })
    await toast.waitFor()
    assert.match(await toast.innerText(), new RegExp(`Duplicate cleanup complete[\\s\\S]*; 0 failed`))
    await groupCount(0)
    const left = sets.map((paths) => paths.filter((path) => existsSync(path)))
    assert.deepEqual(left, sets.map((paths) => [paths[0]]))

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    const record = page.locator('.qm-history-record').filter({
      has: page.locator('.qm-history-summary', { hasText: `Deleted ${expected} of ${expected} selected duplicates` }),
    })
    await record.first().waitFor()
    assert.equal(await record.count(), 1)
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
  }

  it('selects by the keeper rule in every group of a result larger than the pages read, and deletes them all', async () => {
    const sets = generateBulk('bulk', 0x41, 3)
    const expected = BULK_SETS + Math.ceil(BULK_SETS / 3)
    await scanBulk()

    // Only 40 of the groups are read; the rule reads the rest and selects in each.
    await chooseShortestPath()
    await loadedCount(BULK_SETS)
    await page.waitForFunction(() => !document.querySelector('[data-testid="duplicate-load-more"]'))
    assert.equal(await checked(), expected)
    assert.equal(await page.locator('[data-testid="duplicate-rule-partial"]').count(), 0)
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-smart-select-all.png') })
    await deleteAndCheck(sets, expected)
    // Every group of the result was resolved by the deletion: the page says so, not that none were found.
    const none = page.locator('[data-testid="duplicate-none"]')
    await none.waitFor()
    assert.equal((await none.innerText()).trim(), `No duplicates are left: your deletions resolved ${BULK_SETS} groups.`)
    assert.deepEqual(pageErrors, [])
  })

  it('says the rule covered only the groups read when a page fails, and selects by it the groups of Load All', async () => {
    const sets = generateBulk('bulk-again', 0x42, 2)
    const expected = BULK_SETS + BULK_SETS / 2
    await scanBulk()

    // The second page the rule reads fails: it stands on the 80 groups read and says so.
    let pages = 0
    await page.route('**/ipc/get_duplicate_file_groups', (route) => (++pages === 2 ? route.abort() : route.continue()))
    await chooseShortestPath()
    const partial = page.locator('[data-testid="duplicate-rule-partial"]')
    await partial.waitFor()
    assert.equal(await groups().count(), 80)
    assert.match(await partial.innerText(), new RegExp(`covered the 80 of ${BULK_SETS} groups loaded`))
    // All but one copy of each group read.
    const selectedInRead = await groups().evaluateAll((all) =>
      all.reduce((sum, li) => sum + li.querySelectorAll('input[type="checkbox"]').length - 1, 0),
    )
    assert.ok(selectedInRead > 80, String(selectedInRead))
    assert.equal(await checked(), selectedInRead)
    assert.match(await selectionText(), new RegExp(`^${selectedInRead} selected · `))
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-smart-select-partial.png') })
    await page.unroute('**/ipc/get_duplicate_file_groups')

    await page.locator('[data-testid="duplicate-load-all"]').click()
    await loadedCount(BULK_SETS)
    await partial.waitFor({ state: 'detached' })
    assert.equal(await checked(), expected)
    await deleteAndCheck(sets, expected)
    assert.deepEqual(pageErrors, [])
  })
})
