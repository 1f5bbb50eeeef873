// The counts of an analysed folder in the real executable, in English and in Japanese: a folder
// holds more children than the analysis lists (the smaller ones told below the list), and its
// Items and Files figures are those of every child, the unlisted ones included, as on the disk.
// A file deleted from the analysis leaves the figures equal to what is left on the disk.
import assert from 'node:assert/strict'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

const kib = (n) => 'x'.repeat(n * 1024)
const files = {}
// Deep: 84 folders of 1 to 30 small files each, each folder larger than the one before, and six
// loose files larger than every folder; 90 children, so the ten smallest folders go unlisted.
for (let i = 0; i < 84; i++) {
  const count = 1 + ((i * 7) % 30)
  for (let f = 0; f < count; f++) files[`Deep/folder-${String(i).padStart(2, '0')}/part-${f}.dat`] = kib(1 + Math.floor((i * 4) / count))
}
for (let i = 0; i < 6; i++) files[`Deep/loose-${i}.bin`] = kib(512 + i * 64)
// Flat: 90 files and no folder; the ten smallest go unlisted.
for (let i = 0; i < 90; i++) files[`Flat/file-${String(i).padStart(2, '0')}.bin`] = kib(i + 1)

const app = await startApplication({ files })
const skip = reportSkip(app)

/** What is on the disk below a folder: its children, and every file at any depth. */
function onDisk(folder) {
  const children = readdirSync(folder).length
  let fileCount = 0
  const walk = (path) => {
    for (const entry of readdirSync(path, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(path, entry.name))
      else if (entry.isFile()) fileCount += 1
    }
  }
  walk(folder)
  return { children, fileCount }
}

const LANGUAGES = {
  'en-US': { items: 'Items', files: 'Files', deleteLabel: 'Delete Permanently', unlisted: (count) => new RegExp(`the ${count} smaller ones`) },
  'ja-JP': { items: '項目', files: 'ファイル', deleteLabel: '完全に削除', unlisted: (count) => new RegExp(`残りの小さい ${count} 項目`) },
}

describe('the counts of an analysed folder', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  async function analyse(folder) {
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    await page.locator('[data-testid="analyze"]:not([disabled])').waitFor()
    await page.locator('[data-testid="analysis-path"]').fill(folder)
    await page.locator('[data-testid="analyze"]').click()
    await page.locator(`[data-testid="analysis-summary"] .qm-result-total-text[title="${folder}"]`).waitFor()
  }

  /** The figure shown under a label of the summary, as a number. */
  async function figure(label) {
    const stats = await page.locator('[data-testid="analysis-summary"] .qm-result-stats > div').allInnerTexts()
    const stat = stats.map((text) => text.split('\n')).find(([name]) => name.trim() === label)
    assert.ok(stat, `no "${label}" among ${JSON.stringify(stats)}`)
    return Number(stat[1].replace(/\D/g, ''))
  }

  async function assertCountsOf(folder, texts) {
    const disk = onDisk(folder)
    assert.equal(await figure(texts.items), disk.children, `${folder}: items`)
    assert.equal(await figure(texts.files), disk.fileCount, `${folder}: files`)
    return disk
  }

  for (const [language, texts] of Object.entries(LANGUAGES)) {
    it(`counts every child and every file, the unlisted ones included (${language})`, async () => {
      if (language !== 'en-US') await chooseLanguage(page, language)
      for (const name of ['Deep', 'Flat']) {
        const folder = join(app.home, name)
        await analyse(folder)
        const disk = await assertCountsOf(folder, texts)
        // Ten children (nine after the deletion below) are not listed, and the page says so below the list.
        assert.match(await page.locator('[data-testid="analysis-unlisted"]').innerText(), texts.unlisted(disk.children - 80))
      }
      assert.ok(onDisk(join(app.home, 'Deep')).fileCount > 1000)
      assert.deepEqual(pageErrors, [])
    })

    it(`counts what is left on the disk after a deletion (${language})`, async () => {
      const folder = join(app.home, 'Deep')
      await analyse(folder)
      const before = onDisk(folder)
      const name = language === 'en-US' ? 'loose-5.bin' : 'loose-4.bin'
      const tile = page.locator('.qm-tile', { has: page.locator('.qm-tile-name', { hasText: name }) })
      await tile.locator('button').click()
      await page.locator('[data-testid="entry-menu"]').getByRole('menuitem', { name: texts.deleteLabel }).click()
      const dialog = page.locator('[data-testid="confirm-dialog"]')
      await dialog.getByRole('button', { name: texts.deleteLabel }).click()
      await dialog.waitFor({ state: 'detached' })
      await tile.waitFor({ state: 'detached' })
      const after = await assertCountsOf(folder, texts)
      assert.deepEqual(after, { children: before.children - 1, fileCount: before.fileCount - 1 })
      assert.deepEqual(pageErrors, [])
    })
  }
})
