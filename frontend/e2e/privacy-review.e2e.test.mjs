// What the privacy and history views tell a user, in English and in Japanese, carried to the disk
// and the history, in the real executable over a generated home: a Firefox history of an earlier
// form is shown with its count and why it cannot be cleared, never ticked; the confirmation names
// only the kinds chosen; saved passwords are cleared from the profile's store and the signed-in
// account's; the desktop's list of recently used files and a zsh history holding a command of three
// lines are counted, listed and cleared; one item left as it was is told as one item; the history
// names every source as the view did.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { privacyDatabase as database, privacyRows } from './privacy-fixtures.mjs'
import { closeOpenDialogs } from './views.mjs'

const output = join(import.meta.dirname, 'output')


// As GTK writes the list of recently used files.
const recentlyUsed = `<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0"
      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"
>
  <bookmark href="file:///home/ann/Documents/report%20Q3.odt" added="2026-12-01T10:00:00Z" modified="2026-12-01T10:00:00Z" visited="2026-12-01T10:00:00Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="application/vnd.oasis.opendocument.text"/></metadata></info>
  </bookmark>
  <bookmark href="file:///home/ann/Pictures/cat.png" added="2026-12-02T10:00:00Z" modified="2026-12-02T10:00:00Z" visited="2026-12-02T10:00:00Z"/>
</xbel>
`
// zsh's extended history: a loop typed over three lines, then a plain command.
const zshHistory = ': 1765000000:0;for f in *.log; do\\\n  gzip $f\\\ndone\n: 1765000005:0;ls -la\n'
const vlcSettings = '[RecentsMRL]\nlist=file:///home/ann/Videos/a.mp4, file:///home/ann/Videos/b.mp4\ntimes=0, 0\n'

const app = await startApplication({
  files: {
    'config/chromium/Default/History': database('chromium-history.sql'),
    'config/chromium/Default/Login Data': database('chromium-logins.sql'),
    'config/chromium/Default/Login Data For Account': database('chromium-logins.sql'),
    'config/chromium/Default/Account Web Data': database('chromium-web-data.sql'),
    '.mozilla/firefox/profiles.ini': '[Profile0]\nName=default\nPath=abc.default\n',
    '.mozilla/firefox/abc.default/places.sqlite': database('firefox-places-earlier.sql'),
    '.zsh_history': zshHistory,
    'data/recently-used.xbel': recentlyUsed,
    'config/vlc/vlc-qt-interface.conf': vlcSettings,
  },
})
const skip = reportSkip(app)
const inHome = (...parts) => join(app.home, ...parts)
const count = (file, sql) => Number(execFileSync('sqlite3', [inHome(file), sql]).toString().trim())

describe('what the privacy and history views say, to the end', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  afterEach(async () => {
    await closeOpenDialogs(page)
  })
  const { source, item } = privacyRows(() => page)
  const toggle = (id, kind) => item(id, kind).locator('[data-testid="privacy-item-toggle"]')
  const scan = async () => {
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor()
    await page.locator('[data-testid="privacy-time-range"]').selectOption('allTime')
    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-scan"]:not([disabled])').waitFor()
    await page.locator('[data-testid="privacy-sources"]').waitFor()
  }
  const tickOnly = async (...chosen) => {
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    for (const [id, kind] of chosen) await toggle(id, kind).check()
  }
  // Opens the confirmation of the ticked items; what it lists as the consequences.
  const review = async () => {
    await page.locator('[data-testid="privacy-clean"]').click()
    const dialog = page.locator('[data-testid="privacy-dialog"][data-stage="confirm"]')
    await dialog.waitFor()
    const impacts = dialog.locator('[data-testid="privacy-plan-impacts"] li')
    return { dialog, impacts: (await impacts.count()) ? await impacts.allInnerTexts() : [] }
  }
  const confirm = async (meanwhile = async () => {}) => {
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await meanwhile()
    await page.locator('[data-testid="privacy-confirm"]').click()
    const result = page.locator('[data-testid="privacy-result"]')
    await result.waitFor()
    return result
  }
  const closeResult = async () => {
    await page.locator('[data-testid="privacy-result-close"]').click()
    await page.locator('[data-testid="privacy-result"]').waitFor({ state: 'detached' })
  }
  // The newest privacy record: its summary line and the titles of its items.
  const newestPrivacyRecord = async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    const newest = page.locator('[data-testid="history-list"] .qm-history-record[data-category="privacyCleanup"]').first()
    await newest.waitFor()
    await newest.click()
    const shown = page.locator('[data-testid="history-details"]')
    await shown.waitFor()
    const titles = await shown.locator('[data-testid="history-item-title"]').allInnerTexts()
    const notes = await shown.locator('[data-testid="history-item-note"]').allInnerTexts()
    await settled(page)
    return { titles, notes, shown }
  }

  it('shows a history it cannot clear with its count and why, and counts the recent files and the zsh commands', async () => {
    await scan()
    const firefox = item('firefox', 'browsingHistory')
    assert.equal(await firefox.getAttribute('data-capability'), 'schemaUnsupported')
    assert.equal(await toggle('firefox', 'browsingHistory').isChecked(), false)
    assert.equal(await toggle('firefox', 'browsingHistory').isDisabled(), true)
    assert.equal(
      await firefox.locator('[data-testid="privacy-item-reason"]').innerText(),
      'Firefox keeps this in a form Quillmere does not know, so it cannot be cleared safely',
    )
    assert.match(await firefox.innerText(), /\b3 ·/)
    assert.equal(await source('firefox').getAttribute('data-capability'), 'schemaUnsupported')

    // The loop of three lines is one command.
    assert.match(await item('shell_history', 'shellHistory').innerText(), /\b2 ·/)
    await item('shell_history', 'shellHistory').locator('[data-testid="privacy-details"]').click()
    const shell = item('shell_history', 'shellHistory').locator('[data-testid="privacy-details-list"]')
    await shell.getByText('zsh · for f in *.log; do   gzip $f done').waitFor()
    assert.equal(await shell.locator('.qm-privacy-detail').count(), 2)

    const recent = item('recent_document_history', 'recentItems')
    assert.equal(await recent.getAttribute('data-capability'), 'ready')
    assert.match(await source('recent_document_history').innerText(), /Recent document history/)
    await recent.locator('[data-testid="privacy-details"]').click()
    const files = recent.locator('[data-testid="privacy-details-list"]')
    await files.getByText('/home/ann/Documents/report Q3.odt').waitFor()
    assert.deepEqual(await files.locator('.qm-privacy-detail-label').allInnerTexts(), ['/home/ann/Documents/report Q3.odt', '/home/ann/Pictures/cat.png'])

    // The account's passwords are counted with the profile's.
    assert.match(await item('chromium', 'savedPasswords').innerText(), /\b4 ·/)
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-review-scan-en.png'), fullPage: true })
  })

  it('names only the kinds chosen, clears them on the disk and names each source in the history', async () => {
    // Shell and browsing history alone change nothing the confirmation must warn of.
    await tickOnly(['shell_history', 'shellHistory'], ['chromium', 'browsingHistory'])
    let shown = await review()
    assert.deepEqual(shown.impacts, [])
    assert.doesNotMatch(await shown.dialog.innerText(), /passwords|form entries/)
    await page.locator('[data-testid="privacy-dialog"] button', { hasText: 'Cancel' }).click()

    await tickOnly(['chromium', 'savedPasswords'], ['shell_history', 'shellHistory'], ['recent_document_history', 'recentItems'], ['vlc', 'playbackHistory'])
    shown = await review()
    assert.deepEqual(shown.impacts, ['Permanently deletes: Saved passwords'])
    assert.doesNotMatch(await shown.dialog.innerText(), /form entries|Autofill/)
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-review-confirm-en.png') })
    const result = await confirm()
    assert.match(await result.innerText(), /Cleared and verified \d+ privacy traces?/)
    await closeResult()

    assert.equal(count('config/chromium/Default/Login Data', 'SELECT COUNT(*) FROM logins'), 0)
    assert.equal(count('config/chromium/Default/Login Data For Account', 'SELECT COUNT(*) FROM logins'), 0)
    assert.equal(existsSync(inHome('.zsh_history')), false)
    const list = readFileSync(inHome('data/recently-used.xbel'), 'utf8')
    assert.match(list, /<xbel version="1.0"/)
    assert.doesNotMatch(list, /<bookmark /)
    assert.match(readFileSync(inHome('config/vlc/vlc-qt-interface.conf'), 'utf8'), /^list=$/m)
    // Left alone: what was not chosen, and the history the program cannot clear.
    assert.equal(count('config/chromium/Default/Account Web Data', 'SELECT COUNT(*) FROM autofill'), 2)
    assert.equal(count('.mozilla/firefox/abc.default/places.sqlite', 'SELECT COUNT(*) FROM moz_historyvisits'), 3)

    const { titles, notes } = await newestPrivacyRecord()
    assert.deepEqual(titles.sort(), ['Chromium · Default', 'Recent document history', 'Terminal and command history', 'VLC'])
    assert.ok(notes.includes('Saved passwords'), `${notes}`)
    await page.screenshot({ path: join(output, 'privacy-review-history-en.png') })
    await page.keyboard.press('Escape')
  })

  it('tells one item left as it was as one item', async () => {
    writeFileSync(inHome('config/vlc/vlc-qt-interface.conf'), vlcSettings)
    await scan()
    await tickOnly(['vlc', 'playbackHistory'])
    await review()
    // The player adds to its list after the review.
    const result = await confirm(async () => writeFileSync(inHome('config/vlc/vlc-qt-interface.conf'), `${vlcSettings}\n`))
    const said = await result.innerText()
    assert.match(said, /Privacy traces cleared: 0; 1 item could not be completed/)
    assert.doesNotMatch(said, /1 items/)
    await closeResult()
  })

  it('says the same in Japanese, to the disk and the history', async () => {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator('[role="option"][data-value="ja-JP"]').click()
    await page.waitForFunction(() => document.documentElement.lang === 'ja-JP')

    await scan()
    assert.equal(
      await item('firefox', 'browsingHistory').locator('[data-testid="privacy-item-reason"]').innerText(),
      'Firefox はこのデータを Quillmere が知らない形式で保存しているため、安全に消去できません',
    )
    await tickOnly(['chromium', 'autofillData'], ['chromium', 'downloadHistory'])
    const shown = await review()
    assert.deepEqual(shown.impacts, ['完全に削除されます: 自動入力データ'])
    assert.doesNotMatch(await shown.dialog.innerText(), /パスワード/)
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-review-confirm-ja.png') })
    const result = await confirm()
    assert.match(await result.innerText(), /プライバシーの痕跡 \d+ 件を消去し、確認しました/)
    await closeResult()
    assert.equal(count('config/chromium/Default/Account Web Data', 'SELECT COUNT(*) FROM autofill'), 0)
    assert.equal(count('config/chromium/Default/History', 'SELECT COUNT(*) FROM downloads'), 0)

    const { titles } = await newestPrivacyRecord()
    assert.deepEqual(titles, ['Chromium · Default', 'Chromium · Default'])
    await page.keyboard.press('Escape')
    // The earlier record's sources in the reader's language.
    const records = page.locator('[data-testid="history-list"] .qm-history-record[data-category="privacyCleanup"]')
    await records.nth(2).click()
    const earlier = page.locator('[data-testid="history-details"]')
    await earlier.waitFor()
    const named = await earlier.locator('[data-testid="history-item-title"]').allInnerTexts()
    assert.deepEqual(named.sort(), ['Chromium · Default', 'VLC', 'ターミナルとコマンドの履歴', '最近使ったドキュメントの履歴'].sort())
    assert.doesNotMatch(await earlier.innerText(), /shell_history|recent_document_history|\bvlc\b/)
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-review-history-ja.png') })
    assert.deepEqual(pageErrors, [])
  })
})
