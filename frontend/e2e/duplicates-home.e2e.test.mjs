// The duplicate finder over a home, in Chinese (Simplified): the user's own folders of
// "user-dirs.dirs" are never offered as copies (an album on the Desktop, in Pictures and in a
// backup folder is one group of its three copies), the category filters count every group of the
// result, read or not, the confirmation names the paths it deletes, and a copy that cannot be
// deleted says why on the page and in History.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const KiB = 1024
/** Document pairs: with the album's group more than the first page of 40 holds. */
const DOCUMENT_SETS = 44
/** Video pairs, the smallest groups: none of them is on the first page. */
const VIDEO_SETS = 3
const ALBUMS = ['Desktop/trip', 'Pictures/trip', 'Pictures/backup/trip']

const home = mkdtempSync(join(tmpdir(), 'quillmere-duplicates-home-'))
const files = {
  'config/user-dirs.dirs': 'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_PICTURES_DIR="$HOME/Pictures"\n',
  'config/app.quillmere.desktop/settings.json': JSON.stringify({
    settings: {
      language: 'zh-CN',
      theme: 'light',
      largeFileMinimumBytes: 100 * 1024 * 1024,
      duplicateFileMinimumBytes: 200 * KiB,
      duplicateKeeperRule: 'shortestPath',
    },
    storageScopePreferences: {
      schemaVersion: 3,
      selectedPaths: { analysis: null, 'large-files': [], 'duplicate-files': [home] },
      recentFolders: [],
      duplicateFileProtectedPaths: [],
    },
  }),
}
// The album's two photos are the largest copies: its group comes first.
for (const album of ALBUMS) {
  files[`${album}/beach.jpg`] = Buffer.alloc(600 * KiB, 0x61)
  files[`${album}/hills.jpg`] = Buffer.alloc(610 * KiB, 0x62)
}
// A note of its own in each folder keeps "a" and "bb" from being one duplicate folder.
files['Archive/a/note.md'] = 'a only'
files['Archive/bb/note.md'] = 'bb only, longer'
for (let set = 0; set < DOCUMENT_SETS; set++) {
  const content = Buffer.alloc(210 * KiB + set * 512, 0x30 + (set % 40))
  files[`Archive/a/paper-${set}.txt`] = content
  files[`Archive/bb/paper-${set}.txt`] = content
}
for (let set = 0; set < VIDEO_SETS; set++) {
  const content = Buffer.alloc(201 * KiB + set * 64, 0x70 + set)
  files[`Archive/a/clip-${set}.mp4`] = content
  files[`Archive/bb/clip-${set}.mp4`] = content
}
const app = await startApplication({ home, files })
const skip = reportSkip(app)

describe('duplicate finder over a home with user folders', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  })
  const groups = () => page.locator('[data-testid="duplicate-groups"] > li')
  const chip = (category) => page.locator(`[data-testid="duplicate-categories"] [data-category="${category}"] small`)

  it('offers the copies inside the user folders, counts every group, names what it deletes and why a copy stayed', async () => {
    await page.locator('button.qm-nav-row[data-view="duplicate-files"]').click()
    await page.locator('[data-testid="duplicate-scan"]').click()
    await page.locator('[data-testid="duplicate-summary"]').waitFor()
    await page.locator('[data-testid="duplicate-load-more"]').waitFor()
    assert.equal(await groups().count(), 40)

    // 40 groups read of 48: the chips count all of them.
    const total = 1 + DOCUMENT_SETS + VIDEO_SETS
    const counts = {}
    for (const category of ['all', 'document', 'video', 'other', 'image']) counts[category] = (await chip(category).innerText()).trim()
    assert.deepEqual(counts, { all: String(total), document: String(DOCUMENT_SETS), video: String(VIDEO_SETS), other: '1', image: '0' })
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-home-zh-CN.png') })

    // The album is one group of its three copies; neither the Desktop nor the backup folder is one.
    const album = groups().first()
    const paths = (await album.locator('.qm-dup-entry-path').allInnerTexts()).map((p) => p.trim())
    assert.deepEqual(paths.sort(), ALBUMS.map((a) => join(home, a)).sort())
    const shown = (await page.locator('[data-testid="duplicate-groups"] .qm-dup-entry-path').allInnerTexts()).map((p) => p.trim())
    for (const own of ['Desktop', 'Pictures', 'Pictures/backup']) assert.ok(!shown.includes(join(home, own)), own)

    // The rule keeps the Desktop's album and ticks the other two; one of them changes before the deletion.
    await album.locator('[data-testid="duplicate-select-copies"]').click()
    await page.locator('[data-testid="duplicate-delete"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    const listed = await dialog.locator('[data-testid="confirm-paths"] li').allInnerTexts()
    assert.deepEqual(listed.map((p) => p.trim()).sort(), [join(home, 'Pictures/backup/trip'), join(home, 'Pictures/trip')])
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-home-confirm-zh-CN.png') })
    writeFileSync(join(home, 'Pictures/backup/trip/new.jpg'), 'added after the scan')
    await dialog.locator('.qm-button.danger').click()

    const failures = page.locator('[data-testid="duplicate-failures"]')
    await failures.waitFor()
    const changed = 'the directory changed after scanning'
    const failedRows = await failures.locator('li').allInnerTexts()
    assert.deepEqual(failedRows.map((row) => row.replace(/\s+/g, ' ').trim()), [`${join(home, 'Pictures/backup/trip')} · ${changed}`])
    assert.match(await failures.locator('strong').innerText(), /有 1 个副本无法删除/)
    assert.ok(!existsSync(join(home, 'Pictures/trip')))
    assert.ok(existsSync(join(home, 'Desktop/trip/beach.jpg')))
    assert.ok(existsSync(join(home, 'Pictures/backup/trip/beach.jpg')))
    // The copy that stayed is no longer ticked.
    assert.equal(await page.locator('[data-testid="duplicate-selection"]').count(), 0)
    await settled(page)
    await page.screenshot({ path: join(output, 'duplicates-home-failed-zh-CN.png') })

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const record = page.locator('.qm-history-record[data-category="duplicateFileCleanup"]')
    await record.first().waitFor()
    await record.first().click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    const notes = await details.locator('[data-testid="history-item-note"]').allInnerTexts()
    assert.deepEqual(notes.map((note) => note.trim()), [changed])
    assert.deepEqual(pageErrors, [])
  })
})
