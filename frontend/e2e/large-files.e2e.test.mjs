// The large-file finder, driven in the real executable: a scan of a folder generated here with
// files of real blocks above and below the 50 MiB floor, sorted, narrowed to one category, and one
// file deleted after the confirmation dialog.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { largeFileSettingsFile, openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const MiB = 1024 * 1024

/** Files whose blocks are all allocated (the finder counts size on disk), and small ones beside them. */
function generateTree() {
  const root = mkdtempSync(join(tmpdir(), 'quillmere-large-files-'))
  const large = {
    'videos/holiday.mp4': 70,
    'videos/concert.mkv': 120,
    'backups/photos-2024.zip': 90,
    'models/llama.gguf': 60,
    'documents/scans.pdf': 55,
    'disk.img': 80,
    'documents/almost.pdf': 49, // below the floor
  }
  for (const [relative, megabytes] of Object.entries(large)) {
    mkdirSync(join(root, relative, '..'), { recursive: true })
    execFileSync('fallocate', ['-l', String(megabytes * MiB), join(root, relative)])
  }
  for (let i = 0; i < 30; i++) writeFileSync(join(root, 'documents', `note-${i}.txt`), `note ${i}\n`)
  return root
}

const tree = generateTree()
// The generated folder as the large-file location, with the smallest minimum.
const app = await startApplication({ files: largeFileSettingsFile([tree]) })
const skip = reportSkip(app)

describe('large files in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(tree, { recursive: true, force: true }),
  })

  const names = () => page.locator('.qm-large-file').allInnerTexts().then((all) => all.map((n) => n.trim()))

  it('scans the folder, sorts, filters by category and deletes one file after confirming', async () => {
    await page.locator('button.qm-nav-row[data-view="large-files"]').click()
    await page.locator('.qm-view[data-view="large-files"]').waitFor()
    await page.locator('.qm-scan-location', { hasText: tree }).waitFor()
    await page.locator('[data-testid="large-scan"]').click()
    await page.locator('[data-testid="large-files-list"]').waitFor()

    // Largest first; the file below the floor and the small ones are not listed.
    assert.deepEqual(await names(), ['concert.mkv', 'photos-2024.zip', 'disk.img', 'holiday.mp4', 'llama.gguf', 'scans.pdf'])
    assert.match(await page.locator('[data-testid="large-files-summary"]').innerText(), /Found 6 files at least 50\.0 MB/)

    await page.locator('[data-sort="name"]').click()
    assert.deepEqual(await names(), ['concert.mkv', 'disk.img', 'holiday.mp4', 'llama.gguf', 'photos-2024.zip', 'scans.pdf'])
    await page.locator('[data-sort="name"]').click()
    assert.deepEqual(await names(), ['scans.pdf', 'photos-2024.zip', 'llama.gguf', 'holiday.mp4', 'disk.img', 'concert.mkv'])

    const categories = page.locator('[data-testid="large-categories"]')
    assert.match(await categories.locator('[data-category="video"]').innerText(), /Video\s+2/)
    await categories.locator('[data-category="video"]').click()
    assert.deepEqual(await names(), ['holiday.mp4', 'concert.mkv'])
    await categories.locator('[data-category="all"]').click()
    assert.equal((await names()).length, 6)

    // One file, from its row's menu, after the dialog.
    const row = page.locator('.qm-large-row', { hasText: 'photos-2024.zip' })
    await row.getByRole('button', { name: 'Actions' }).click()
    const menu = page.locator('[data-testid="large-entry-menu"]')
    await menu.waitFor()
    assert.deepEqual((await menu.getByRole('menuitem').allInnerTexts()).map((t) => t.trim()), [
      'Open',
      'Show in File Manager',
      'Delete Permanently',
    ])
    await menu.getByRole('menuitem', { name: 'Delete Permanently' }).click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.match(await dialog.innerText(), /Permanently delete this file\?/)
    assert.match(await dialog.innerText(), /photos-2024\.zip/)
    // The deletion is held back until its progress has been seen.
    let release
    const released = new Promise((done) => (release = done))
    await page.route('**/ipc/delete_files_permanently', async (route) => {
      await released
      await route.continue()
    })
    await dialog.getByRole('button', { name: 'Delete Permanently' }).click()
    // No progress comes from the back end for a deletion: the page shows what it sent meanwhile.
    const running = page.locator('[data-testid="deletion-progress"]')
    await running.waitFor()
    assert.match(await running.innerText(), /Deleting 1 file \(/)
    await page.screenshot({ path: join(output, 'large-files-deleting.png') })
    release()
    await row.waitFor({ state: 'detached' })
    await running.waitFor({ state: 'detached' })
    await page.unroute('**/ipc/delete_files_permanently')
    await page.locator('.qm-toast', { hasText: 'Large file cleanup complete' }).waitFor()

    assert.equal(existsSync(join(tree, 'backups/photos-2024.zip')), false)
    assert.equal(existsSync(join(tree, 'videos/concert.mkv')), true)
    assert.deepEqual(await names(), ['scans.pdf', 'llama.gguf', 'holiday.mp4', 'disk.img', 'concert.mkv'])
    assert.match(await page.locator('[data-testid="large-files-summary"]').innerText(), /Found 5 files/)
    await settled(page)
    await page.screenshot({ path: join(output, 'large-files.png') })
    assert.deepEqual(pageErrors, [])
  })
})
