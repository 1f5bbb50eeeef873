// The privacy view in the real executable started as the Windows platform over the stand-in
// machine: the scan lists the machine's own sources (a Chrome profile with its History database,
// the Run dialog's registry history, Word's recent documents, the recent documents with
// the jump lists inside their folder, the clipboard history), their details read from the
// registry, the folder-view history's folders and the clipboard history's texts, and two confirmed cleanups, one in English and one in Japanese, each checked on the
// machine and in the operation history; the pinned clipboard item a clear keeps listed right after
// the run, in Japanese and again in English.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { stretchedButtons } from './views.mjs'
import { PATIENCE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(import.meta.dirname, '../../build/debug/tools/standin_world/standin_world')

const app = await startOnStandinMachine(['privacy_machine.json'])
const skip = reportSkip(app)

// The stand-in machine as it is now. Synchronous, so bounded.
const machineWorld = () =>
  JSON.parse(execFileSync(worldTool, ['dump', app.machine], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS }))
const registryKey = (world, suffix) => world.registry.find((entry) => entry.key.endsWith(suffix))
// The names of a key's values; none when the key is gone.
const valueNames = (world, suffix) => (registryKey(world, suffix)?.values ?? []).map((value) => value.name)
const onDriveC = (...parts) => join(app.machine, 'drives', 'C', ...parts)
const recentFolder = () => onDriveC('Users', 'standin', 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Recent')
const chromeVisits = () =>
  Number(
    execFileSync('sqlite3', [onDriveC('Users', 'standin', 'AppData', 'Local', 'Google', 'Chrome', 'User Data', 'Default', 'History'), 'SELECT COUNT(*) FROM visits'])
      .toString()
      .trim(),
  )

describe('Windows privacy sources in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  const source = (id) => page.locator(`.qm-privacy-source[data-source="${id}"]`)
  const item = (id, kind) => source(id).locator(`.qm-privacy-item[data-kind="${kind}"]`)
  const toggle = (id, kind) => item(id, kind).locator('[data-testid="privacy-item-toggle"]')

  async function scan() {
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor()
    await page.locator('[data-testid="privacy-time-range"]').selectOption('allTime')
    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-sources"]').waitFor()
  }

  async function chooseLanguage(language) {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator(`[role="option"][data-value="${language}"]`).click()
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
  }

  async function details(id, kind, expected) {
    await item(id, kind).locator('[data-testid="privacy-details"]').click()
    const list = item(id, kind).locator('[data-testid="privacy-details-list"]')
    await list.waitFor()
    for (const text of expected) await list.getByText(text).first().waitFor()
  }

  // Ticks exactly the given items, confirms the review and waits for the result, which names the
  // entries a cleared source left in place and why (`left`, one text a source). Right after the run
  // the list shows each item emptied, or what it kept (`kept`: the rows its details list, by source).
  async function clean(chosen, resultText, screenshot, left = [], kept = new Map()) {
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    for (const [id, kind] of chosen) await toggle(id, kind).check()
    assert.equal(await ticked.count(), chosen.length)
    await page.locator('[data-testid="privacy-clean"]').click()
    await page.locator('[data-testid="privacy-dialog"]').waitFor()
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await page.locator('[data-testid="privacy-confirm"]').click()
    const result = page.locator('[data-testid="privacy-result"]')
    await result.waitFor()
    assert.match(await result.innerText(), resultText)
    const leftTexts = await result.locator('[data-testid="privacy-result-left"]').allInnerTexts()
    assert.deepEqual(leftTexts.map((text) => text.replace(/\s+/g, ' ').trim()), left)
    await settled(page)
    await page.screenshot({ path: join(output, screenshot) })
    await page.locator('[data-testid="privacy-result-close"]').click()
    for (const [id, kind] of chosen) {
      const rows = kept.get(id)
      assert.equal(await item(id, kind).getAttribute('data-capability'), rows ? 'ready' : 'empty', `${id} ${kind}`)
      if (!rows) continue
      assert.match(await item(id, kind).locator('.qm-privacy-muted').first().innerText(), new RegExp(`^${rows.length}\\b`))
      await details(id, kind, [rows.at(-1)])
      assert.deepEqual(await item(id, kind).locator('.qm-privacy-detail-label').allInnerTexts(), rows, id)
    }
  }

  // What a clear of the clipboard history leaves: the pinned item, listed until the next scan.
  const pinnedLeft = new Map([['clipboard_history', ['https://contoso.example/wiki/Quarterly']]])

  // The folder-view history lists the folders its entries name, as Windows paths, and the
  // clipboard history the text of each item, newest first: a row for every item counted.
  async function historiesListWhatTheyCount(withoutText) {
    const folders = [
      'This PC',
      'C:\\',
      'C:\\Users',
      'C:\\Users\\standin',
      'C:\\Users\\standin\\Documents',
      'C:\\Users\\standin\\Documents\\Reports 2026',
    ]
    const clipboard = [withoutText, 'https://contoso.example/wiki/Quarterly', 'Meeting moved to 10:30, room 4']
    for (const [id, kind, rows] of [
      ['folder_view_history', 'folderViewHistory', folders],
      ['clipboard_history', 'clipboardHistory', clipboard],
    ]) {
      await details(id, kind, [rows.at(-1)])
      assert.deepEqual(await item(id, kind).locator('.qm-privacy-detail-label').allInnerTexts(), rows, id)
    }
  }

  it('scans the machine: a browser profile, registry histories, Office lists, recent items and the clipboard history', async () => {
    await scan()
    for (const [id, kind] of [
      ['chrome', 'browsingHistory'],
      ['run_dialog_history', 'runDialogHistory'],
      ['word', 'recentDocuments'],
      ['recent_document_history', 'recentItems'],
      ['jump_lists', 'jumpLists'],
      ['clipboard_history', 'clipboardHistory'],
      ['file_dialog_history', 'fileDialogHistory'],
    ]) {
      assert.equal(await item(id, kind).getAttribute('data-capability'), 'ready', `${id} ${kind}`)
    }

    await details('run_dialog_history', 'runDialogHistory', ['cmd', 'regedit'])
    // The commands as typed, without the marker the Run dialog's list keeps after each.
    const commands = await item('run_dialog_history', 'runDialogHistory').locator('.qm-privacy-detail-label').allInnerTexts()
    assert.deepEqual(commands.map((c) => c.trim()).sort(), ['cmd', 'regedit'])
    await details('word', 'recentDocuments', ['q3.docx'])
    await details('chrome', 'browsingHistory', ['https://a.example/'])
    // Files of the machine are named as Windows names them, never where this host keeps them.
    const recentRoot = 'C:\\Users\\standin\\AppData\\Roaming\\Microsoft\\Windows\\Recent'
    for (const [id, kind, shown] of [
      ['recent_document_history', 'recentItems', `${recentRoot}\\report.docx.lnk`],
      ['jump_lists', 'jumpLists', `${recentRoot}\\AutomaticDestinations`],
    ]) {
      await details(id, kind, [shown])
      const labels = await item(id, kind).locator('.qm-privacy-detail-label').allInnerTexts()
      assert.ok(labels.length > 0 && labels.every((label) => label.startsWith('C:\\')), `${id}: ${labels}`)
    }
    await historiesListWhatTheyCount('(an item without text)')
    assert.doesNotMatch(await page.locator('[data-testid="privacy-sources"]').innerText(), /windows-standin|drives\//)
    // However many badges a row holds, its Details button stays as wide as its text.
    assert.deepEqual(await stretchedButtons(page, '.qm-privacy-item'), [])
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-windows-scan-en.png'), fullPage: true })
  })

  it('clears the Chrome history, the Run dialog history, Word recent documents, recent documents and jump lists', async () => {
    await clean(
      [
        ['chrome', 'browsingHistory'],
        ['run_dialog_history', 'runDialogHistory'],
        ['word', 'recentDocuments'],
        ['recent_document_history', 'recentItems'],
        ['jump_lists', 'jumpLists'],
      ],
      /Cleared and verified \d+ privacy traces?/,
      'privacy-windows-result-en.png',
    )
    assert.equal(chromeVisits(), 0)
    const world = machineWorld()
    assert.deepEqual(valueNames(world, '\\Explorer\\RunMRU'), [], 'the Run dialog list is gone')
    assert.deepEqual(valueNames(world, '\\Word\\User MRU\\ADAL_1\\File MRU'), [], "Word's recent documents are gone")
    const officeCache = onDriveC('Users', 'standin', 'AppData', 'Local', 'Microsoft', 'Office', '16.0', 'MruServiceCache', 'account1', 'Word', 'Documents_en-US')
    assert.equal(existsSync(officeCache), false, "Office's own list of Word documents is gone too")
    assert.deepEqual(valueNames(world, '\\Explorer\\RecentDocs'), [], 'the RecentDocs list is gone')
    assert.deepEqual(valueNames(world, '\\Explorer\\TypedPaths'), ['url1'], 'a history not chosen is left')
    assert.deepEqual(readdirSync(recentFolder()).filter((name) => /\.lnk$/i.test(name)), [])
    assert.deepEqual(readdirSync(join(recentFolder(), 'AutomaticDestinations')), [])
    // The clipboard history was not chosen.
    assert.equal(world.clipboard.history.length, 3)
  })

  it('clears the clipboard history and the file dialog history in Japanese', async () => {
    await chooseLanguage('ja-JP')
    await scan()
    assert.equal(await item('clipboard_history', 'clipboardHistory').getAttribute('data-capability'), 'ready')
    await historiesListWhatTheyCount('（テキストのない項目）')
    await details('file_dialog_history', 'fileDialogHistory', ['docx'])
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-windows-scan-ja.png'), fullPage: true })
    await clean(
      [
        ['clipboard_history', 'clipboardHistory'],
        ['file_dialog_history', 'fileDialogHistory'],
      ],
      /プライバシーの痕跡 \d+ 件を消去し、確認しました/,
      'privacy-windows-result-ja.png',
      // The pinned item the scan counted stays, and the result says so rather than a smaller count alone.
      ['クリップボードの履歴 · クリップボードの履歴: 1 件が残りました。クリップボードの履歴を消去しても、ピン留めされた項目は残ります。'],
      pinnedLeft,
    )
    const world = machineWorld()
    // A pinned item outlives the clear, as it does on Windows.
    assert.deepEqual(world.clipboard.history.map((entry) => entry.pinned), [true])
    assert.deepEqual(valueNames(world, '\\ComDlg32\\OpenSavePidlMRU\\docx'), [], 'the file dialog list is gone')
  })

  it('records both cleanups in the operation history', async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('.qm-history-record[data-category="privacyCleanup"]').length === 2)
    // Each source by the name the privacy view gave it, in the reader's language.
    const titlesOf = async (index) => {
      await page.locator('.qm-history-record[data-category="privacyCleanup"]').nth(index).click()
      const shown = page.locator('[data-testid="history-details"]')
      await shown.waitFor()
      const titles = await shown.locator('[data-testid="history-item-title"]').allInnerTexts()
      await settled(page)
      return titles
    }
    assert.deepEqual((await titlesOf(0)).sort(), ['クリップボードの履歴', 'ファイル ダイアログの履歴'].sort())
    // The clipboard history's row counts what went and says what stayed and why.
    const notes = await page.locator('[data-testid="history-details"] [data-testid="history-item-note"]').allInnerTexts()
    assert.ok(
      notes.includes('クリップボードの履歴 · 1 件が残りました。クリップボードの履歴を消去しても、ピン留めされた項目は残ります。'),
      `${notes}`,
    )
    await page.screenshot({ path: join(output, 'privacy-windows-history-ja.png') })
    await page.keyboard.press('Escape')
    const earlier = await titlesOf(1)
    assert.equal(earlier.length, 5)
    assert.ok(earlier.every((title) => !/^[a-z0-9_]+$/.test(title)), `${earlier}`)
    assert.ok(earlier.some((title) => title.includes('Word')), `${earlier}`)
    await page.keyboard.press('Escape')
    assert.deepEqual(pageErrors, [])
  })

  it('clears the clipboard history again in English and still lists the pinned item it keeps', async () => {
    await chooseLanguage('en-US')
    await scan()
    await clean(
      [['clipboard_history', 'clipboardHistory']],
      /Cleared and verified 0 privacy traces/,
      'privacy-windows-pinned-en.png',
      ['Clipboard history · Clipboard history: 1 item was left: clearing the clipboard history keeps pinned items.'],
      pinnedLeft,
    )
    assert.deepEqual(machineWorld().clipboard.history.map((entry) => entry.text), pinnedLeft.get('clipboard_history'))
    assert.deepEqual(pageErrors, [])
  })
})
