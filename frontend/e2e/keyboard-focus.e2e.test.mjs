// The keyboard alone, in the real executable, in English and in Japanese: where the focus goes as
// the disk analysis opens folders (the new folder's first cell), goes up by Alt+← and Backspace
// (the cell of the folder left, as a file manager does; Backspace in a field edits the field), and
// deletes a file from its menu; and where it goes when the privacy confirmation closes (the button
// that opened it), on to a clean run, the disk and the history; Enter on the treemap's gathered
// tile (the list's first row), and Escape on the folder browser a location menu opened (the
// menu's button). No step clicks: every step is a key, and each is followed by where the focus
// stands.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { keyboardOf } from './keyboard.mjs'
import { largeFileSettingsFile, openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'

// Folders of clearly different sizes (MiB), so the largest comes first in the treemap and the list.
const TREE = {
  'videos/nested/clip-a.bin': 3,
  'videos/nested/clip-b.bin': 2,
  'videos/intro.bin': 1,
  'docs/notes.bin': 0.5,
  'archive.bin': 0.4,
  // Below the treemap's floor: gathered into its "Smaller items" tile.
  'tiny-a.bin': 0.01,
  'tiny-b.bin': 0.01,
}
// zsh's extended history: one command, the one privacy trace of the home.
const ZSH_HISTORY = ': 1765000000:0;ls -la\n'

const TEXTS = {
  'en-US': { list: 'List', treemap: 'Treemap', deletePermanently: 'Delete Permanently', cancel: 'Cancel', cleared: 'Cleared and verified 1 privacy trace' },
  'ja-JP': { list: 'リスト', treemap: 'ツリーマップ', deletePermanently: '完全に削除', cancel: 'キャンセル', cleared: 'プライバシーの痕跡 1 件を消去し、確認しました' },
}

for (const [language, text] of Object.entries(TEXTS)) {
  const home = mkdtempSync(join(tmpdir(), 'quillmere-e2e-'))
  const tree = join(home, 'tree')
  for (const [relative, megabytes] of Object.entries(TREE)) {
    mkdirSync(join(tree, relative, '..'), { recursive: true })
    writeFileSync(join(tree, relative), Buffer.alloc(Math.round(megabytes * 1024 * 1024), 1))
  }
  const app = await startApplication({
    home,
    files: { ...largeFileSettingsFile([], { language, analysis: tree }), '.zsh_history': ZSH_HISTORY },
  })
  const skip = reportSkip(app)
  const at = (relative) => join(tree, relative)

  describe(`the keyboard alone (${language})`, { skip }, () => {
    let page
    const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

    const { focused, focusIsOn, tabTo } = keyboardOf(() => page)
    /** Presses `key`, waits for the folder `crumb` to be shown, and says which cell has the focus then. */
    const pressAndShow = async (key, crumb, cell) => {
      await page.keyboard.press(key)
      await page.locator('.qm-crumb[aria-current="location"]', { hasText: crumb }).waitFor()
      await page.waitForFunction((c) => document.activeElement?.closest('[data-cell]')?.getAttribute('data-cell') === c, at(cell))
      assert.equal((await focused()).cell, at(cell), `${key} into ${crumb}`)
    }
    const currentCrumb = () => page.locator('.qm-crumb[aria-current="location"]').innerText().then((t) => t.trim())

    it('analysis: the focus follows into a folder and back out of it, by Enter, Alt+← and Backspace', async () => {
      await tabTo('button.qm-nav-row[data-view="analysis"]')
      await page.keyboard.press('Enter')
      await page.locator('.qm-view[data-view="analysis"]').waitFor()
      await tabTo('[data-testid="analysis-path"]')
      assert.equal(await page.locator('[data-testid="analysis-path"]').inputValue(), tree)
      // The field is disabled while the folder is analysed: the focus comes to the largest cell.
      await pressAndShow('Enter', tree, 'videos')
      // The gathered tile shows every entry in the list, and the focus goes to its first row.
      await tabTo('[data-cell="smaller-items"] button')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="analysis-list"]').waitFor()
      await page.waitForFunction(() => document.activeElement?.closest('[data-testid="analysis-list"]') !== null)
      assert.equal((await focused()).cell, at('videos'))
      await tabTo('[role="radio"][aria-checked="false"]', { back: true })
      assert.equal((await focused()).text, text.treemap)
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="analysis-treemap"]').waitFor()
      await tabTo(`[data-cell="${at('videos')}"] button`)
      await pressAndShow('Enter', 'videos', 'videos/nested')
      await pressAndShow('Enter', 'nested', 'videos/nested/clip-a.bin')
      // Up, to the cell of the folder left.
      await pressAndShow('Alt+ArrowLeft', 'videos', 'videos/nested')
      await pressAndShow('Backspace', tree, 'videos')

      // At the analysis root neither goes anywhere, nor does Alt+← leave the program's page.
      const address = page.url()
      await page.keyboard.press('Alt+ArrowLeft')
      await page.keyboard.press('Backspace')
      assert.equal(page.url(), address)
      assert.equal(await currentCrumb(), tree)
      assert.equal((await focused()).cell, at('videos'))

      // Backspace while typing in the path field edits the field and leaves the folder shown.
      await pressAndShow('Enter', 'videos', 'videos/nested')
      await tabTo('[data-testid="analysis-path"]', { back: true })
      await page.keyboard.press('End')
      await page.keyboard.press('Backspace')
      assert.equal(await page.locator('[data-testid="analysis-path"]').inputValue(), tree.slice(0, -1))
      assert.equal((await focused()).testId, 'analysis-path')
      assert.equal(await currentCrumb(), 'videos')
      await page.keyboard.type(tree.slice(-1))
      assert.deepEqual(pageErrors, [])
    })

    it('analysis: the list moves the focus the same way, and a file deleted from its menu leaves it on the next', async () => {
      await tabTo('[role="radio"][aria-checked="false"]')
      assert.equal((await focused()).text, text.list)
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="analysis-list"]').waitFor()

      await tabTo(`[data-cell="${at('videos/nested')}"] button.qm-link`)
      await pressAndShow('Enter', 'nested', 'videos/nested/clip-a.bin')
      await pressAndShow('Alt+ArrowLeft', 'videos', 'videos/nested')
      await pressAndShow('Enter', 'nested', 'videos/nested/clip-a.bin')

      // The focused file's menu, its deletion, the confirmation.
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="entry-menu"]').waitFor()
      await tabTo('[role="menuitem"]')
      for (let presses = 0; presses < 5 && (await focused()).text !== text.deletePermanently; presses += 1) {
        await page.keyboard.press('ArrowDown')
      }
      assert.equal((await focused()).text, text.deletePermanently)
      await page.keyboard.press('Enter')
      const dialog = page.locator('[data-testid="confirm-dialog"]')
      await dialog.waitFor()
      assert.equal((await focused()).inDialog, 'confirm-dialog')
      await tabTo('[data-testid="confirm-dialog"] button.danger')
      await page.keyboard.press('Enter')
      await dialog.waitFor({ state: 'detached' })
      await page.locator(`[data-cell="${at('videos/nested/clip-a.bin')}"]`).waitFor({ state: 'detached' })
      assert.equal(existsSync(at('videos/nested/clip-a.bin')), false)
      assert.equal(existsSync(at('videos/nested/clip-b.bin')), true)
      await page.waitForFunction((c) => document.activeElement?.closest('[data-cell]')?.getAttribute('data-cell') === c, at('videos/nested/clip-b.bin'))
      assert.equal((await focused()).cell, at('videos/nested/clip-b.bin'))
      assert.deepEqual(pageErrors, [])
    })

    it('privacy: closing the confirmation gives the focus back to Clean, on to the cleared disk and the history', async () => {
      await tabTo('button.qm-nav-row[data-view="privacy"]')
      await page.keyboard.press('Enter')
      await page.locator('.qm-view[data-view="privacy"]').waitFor()
      await tabTo('[data-testid="privacy-scan"]')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="privacy-sources"]').waitFor()
      await page.locator('[data-testid="privacy-scan"]:not([disabled])').waitFor()
      const shell = '.qm-privacy-item[data-kind="shellHistory"] [data-testid="privacy-item-toggle"]'
      if (!(await page.locator(shell).isChecked())) {
        await tabTo(shell)
        await page.keyboard.press('Space')
        assert.equal(await page.locator(shell).isChecked(), true)
      }
      const clean = '[data-testid="privacy-clean"]'
      const confirmation = page.locator('[data-testid="privacy-dialog"][data-stage="confirm"]')
      const backOnClean = async () => {
        await confirmation.waitFor({ state: 'detached' })
        await page.waitForFunction((s) => document.activeElement?.matches(s), clean)
        assert.equal((await focused()).testId, 'privacy-clean')
      }

      // Closed by Escape.
      await tabTo(clean)
      await page.keyboard.press('Enter')
      await confirmation.waitFor()
      assert.equal((await focused()).inDialog, 'privacy-dialog')
      await page.keyboard.press('Escape')
      await backOnClean()

      // Closed by its own Cancel.
      await page.keyboard.press('Enter')
      await confirmation.waitFor()
      await tabTo('[data-testid="privacy-dialog"] .qm-modal-actions button:first-child')
      assert.equal((await focused()).text, text.cancel)
      await page.keyboard.press('Enter')
      await backOnClean()

      // On to the end: acknowledged, confirmed, the result closed.
      await page.keyboard.press('Enter')
      await confirmation.waitFor()
      await tabTo('[data-testid="privacy-acknowledge"]')
      await page.keyboard.press('Space')
      await tabTo('[data-testid="privacy-confirm"]')
      await page.keyboard.press('Enter')
      const result = page.locator('[data-testid="privacy-result"]')
      await result.waitFor()
      await page.waitForFunction(() => document.activeElement?.closest('[data-testid="privacy-result"]') !== null)
      // One trace, said as one.
      assert.ok((await result.innerText()).includes(text.cleared), await result.innerText())
      assert.doesNotMatch(await result.innerText(), /1 privacy traces/)
      await page.keyboard.press('Escape')
      await result.waitFor({ state: 'detached' })
      // A cleared item can be chosen no more: the focus goes to Clean while it is enabled, else
      // to the scan.
      const expected = (await page.locator(clean).isEnabled()) ? 'privacy-clean' : 'privacy-scan'
      await page.waitForFunction((id) => document.activeElement?.getAttribute('data-testid') === id, expected)
      assert.equal((await focused()).testId, expected)

      assert.equal(existsSync(join(home, '.zsh_history')), false)
      await tabTo('button.qm-nav-row[data-view="history"]')
      await page.keyboard.press('Enter')
      const records = page.locator('[data-testid="history-list"] .qm-history-record[data-category="privacyCleanup"]')
      await records.first().waitFor()
      assert.equal(await records.count(), 1)
      assert.deepEqual(pageErrors, [])
    })

    it("a location menu's folder browser, closed by Escape, gives the focus back to the menu's button", async () => {
      await tabTo('button.qm-nav-row[data-view="large-files"]', { back: true })
      await page.keyboard.press('Enter')
      await page.locator('.qm-view[data-view="large-files"]').waitFor()
      await tabTo('[data-testid="location-picker"]')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="choose-folder"]').waitFor()
      for (let presses = 0; presses < 20 && !(await focusIsOn('[data-testid="choose-folder"]')); presses += 1) {
        await page.keyboard.press('ArrowDown')
      }
      await page.keyboard.press('Enter')
      const browser = page.locator('[data-testid="folder-browser"]')
      await browser.waitFor()
      await page.waitForFunction(() => document.activeElement?.closest('[data-testid="folder-browser"]') !== null)
      await page.keyboard.press('Escape')
      await browser.waitFor({ state: 'detached' })
      await page.waitForFunction(() => document.activeElement?.matches('[data-testid="location-picker"]') ?? false).catch(() => {})
      assert.equal((await focused()).testId, 'location-picker')
      assert.deepEqual(pageErrors, [])
    })
  })
}
