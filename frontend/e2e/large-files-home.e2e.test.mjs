// Where an ordinary user's large-file search starts, driven in the real executable, in English and
// in Japanese: with no folder chosen it is the user's own home (not the whole system disk, whose
// files are mostly other users'); the location menu offers the home; "Choose folder…" names what
// the folder is for; the home chosen from the menu is scanned, only its files are listed, and a
// ticked one is deleted after the confirmation, from the disk and into the history.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { largeFileSettingsFile, openMainPageForSuite, ordinaryUserLauncher, reportSkip, settled, startApplication } from './launch.mjs'
import { chooseLanguage, closeOpenDialogs } from './views.mjs'

const output = join(import.meta.dirname, 'output')
const MiB = 1024 * 1024

// Files whose blocks are all allocated (the finder counts size on disk), in the home's own folders.
const FILES = { 'Videos/trip.mkv': 70, 'Downloads/installer.iso': 60, 'Music/live.flac': 55 }
const madeHome = mkdtempSync(join(tmpdir(), 'quillmere-e2e-'))
for (const [relative, megabytes] of Object.entries(FILES)) {
  mkdirSync(join(madeHome, relative, '..'), { recursive: true })
  execFileSync('fallocate', ['-l', String(megabytes * MiB), join(madeHome, relative)])
}
// An ordinary user's program (the superuser's keeps the system disk); no large-file location
// chosen; the 50 MiB floor.
const app = await startApplication({ home: madeHome, launcher: ordinaryUserLauncher(madeHome), files: largeFileSettingsFile([]) })
const skip = reportSkip(app)

const TEXTS = {
  'en-US': {
    homeAt: (path) => `Home (${path})`,
    home: 'Home',
    chooseFolder: 'Choose folder…',
    chooseTitle: 'Choose a folder to search for large files',
    removeLocation: 'Remove location',
    deleteSelected: 'Delete Selected',
    deletePermanently: 'Delete Permanently',
    done: 'Large file cleanup complete',
    category: 'Large File Cleanup',
    deleted: 'Downloads/installer.iso',
  },
  'ja-JP': {
    homeAt: (path) => `ホーム（${path}）`,
    home: 'ホーム',
    chooseFolder: 'フォルダーを選択…',
    chooseTitle: '大きなファイルを探すフォルダーを選択',
    removeLocation: '場所を削除',
    deleteSelected: '選択したファイルを削除',
    deletePermanently: '完全に削除',
    done: '大きなファイルのクリーンアップが完了しました',
    category: '大容量ファイルの整理',
    deleted: 'Music/live.flac',
  },
}

describe("an ordinary user's large files, from the home to the history", { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  const home = app.home
  const picker = () => page.locator('[data-testid="location-picker"]')
  const openMenu = async () => {
    await picker().click()
    const menu = page.getByRole('menu')
    await menu.waitFor()
    return menu
  }
  const listedPaths = () => page.locator('.qm-large-row .qm-large-file').evaluateAll((nodes) => nodes.map((n) => n.title))

  for (const [language, text] of Object.entries(TEXTS)) {
    it(`starts at the home, offers it in the menu, and deletes a ticked file of it (${language})`, async () => {
      if (language !== 'en-US') await chooseLanguage(page, language)
      await page.locator('button.qm-nav-row[data-view="large-files"]').click()
      await page.locator('.qm-view[data-view="large-files"]').waitFor()
      // A location chosen before (in the language before) goes, so the default shows again.
      const chips = page.locator('.qm-scan-location')
      while ((await chips.count()) > 0) await chips.first().getByRole('button', { name: new RegExp(text.removeLocation) }).click()

      // Nothing chosen: the home, not the system disk.
      await page.locator('.qm-location-value', { hasText: text.homeAt(home) }).waitFor()

      // "Choose folder…" says what the folder is for.
      let menu = await openMenu()
      await menu.getByRole('menuitem', { name: text.chooseFolder }).click()
      const browser = page.locator('[data-testid="folder-browser"]')
      await browser.waitFor()
      assert.equal((await browser.locator('.qm-modal-title').innerText()).trim(), text.chooseTitle)
      await page.keyboard.press('Escape')
      await browser.waitFor({ state: 'detached' })

      // The home is the first of the common folders, and choosing it makes it the location.
      menu = await openMenu()
      const entries = (await menu.getByRole('menuitem').allInnerTexts()).map((t) => t.trim())
      assert.ok(entries.includes(text.home), `${language}: ${entries}`)
      await settled(page)
      await page.screenshot({ path: join(output, `large-files-home-menu-${language}.png`) })
      await menu.getByRole('menuitem', { name: text.home, exact: true }).click()
      await page.locator('.qm-scan-location', { hasText: home }).waitFor()

      await page.locator('[data-testid="large-scan"]').click()
      await page.locator('[data-testid="large-files-list"]').waitFor()
      await page.locator('[data-testid="large-scan"]:not([disabled])').waitFor()
      const listed = await listedPaths()
      const left = Object.keys(FILES).filter((relative) => existsSync(join(home, relative)))
      assert.deepEqual([...listed].sort(), left.map((relative) => join(home, relative)).sort())
      // Nothing of another user is listed, so nothing is marked as not the user's to delete.
      assert.equal(await page.locator('[data-testid="large-refusal"]').count(), 0)

      // Tick one, delete it after the confirmation.
      const target = join(home, text.deleted)
      const row = page.locator('.qm-large-row', { has: page.locator(`.qm-large-file[title="${target}"]`) })
      await row.getByRole('checkbox').check()
      await page.locator('[data-testid="delete-selected"]').click()
      const dialog = page.locator('[data-testid="confirm-dialog"]')
      await dialog.waitFor()
      await dialog.getByRole('button', { name: text.deletePermanently }).click()
      await page.locator('.qm-toast-title', { hasText: text.done }).waitFor()
      await row.waitFor({ state: 'detached' })
      assert.equal(existsSync(target), false)
      for (const relative of left.filter((r) => r !== text.deleted)) assert.equal(existsSync(join(home, relative)), true, relative)

      // The history holds the run: one record per language so far.
      await page.locator('button.qm-nav-row[data-view="history"]').click()
      const records = page.locator('[data-testid="history-list"] .qm-history-record[data-category="largeFileCleanup"]')
      await records.nth(language === 'en-US' ? 0 : 1).waitFor()
      assert.equal(await records.count(), language === 'en-US' ? 1 : 2)
      assert.match(await records.first().innerText(), new RegExp(text.category))
      await records.first().click()
      const details = page.locator('[data-testid="history-details"]')
      await details.waitFor()
      assert.match(await details.innerText(), new RegExp(text.deleted.split('/')[1].replace('.', '\\.')))
      await settled(page)
      await page.screenshot({ path: join(output, `large-files-home-history-${language}.png`) })
      await closeOpenDialogs(page)
      assert.deepEqual(pageErrors, [])
    })
  }
})
