// The privacy view in the real executable over a generated home with a Chromium profile and a
// Firefox profile, their databases built from SQL scripts: a scan, the details of the Firefox
// history, then a real Chromium started on the scanned profile, seen as running, closed from the
// dialog, both histories cleared and the record in the history; a Chromium started after the scan
// that writes to the profile, closed from the dialog and its history cleared as it left it; data
// changed after the scan left alone with a new scan offered; the open details of a cleared shell
// history written by a real bash closed by the clean, a command of several lines listed once (in
// English and Japanese); search terms cleared with the history counted as cleared;
// screenshots in English and Japanese.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication, within } from './launch.mjs'
import { privacyDatabase as database, privacyRows } from './privacy-fixtures.mjs'
import { closeOpenDialogs, stretchedButtons, until } from './views.mjs'
import { PATIENCE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')


const places = database('firefox-places.sql')
const app = await startApplication({
  files: {
    'config/chromium/Default/History': database('chromium-history.sql'),
    'config/chromium/Default/Cookies': database('chromium-cookies.sql'),
    '.mozilla/firefox/profiles.ini': '[Profile0]\nName=default\nPath=abc.default\n',
    '.mozilla/firefox/abc.default/places.sqlite': places,
    '.mozilla/firefox/abc.default/favicons.sqlite': database('firefox-favicons.sql'),
  },
})
const skip = reportSkip(app)

function visits(home, where = '') {
  return Number(
    execFileSync('sqlite3', [join(home, '.mozilla/firefox/abc.default/places.sqlite'), `SELECT COUNT(*) FROM moz_historyvisits ${where}`])
      .toString()
      .trim(),
  )
}

function query(file, sql) {
  return execFileSync('sqlite3', [join(app.home, file), sql]).toString().trim()
}

// The browser's own program file, as the distribution installs it behind its launcher script.
const chromiumProgram = '/usr/lib/chromium/chromium'

// A headless Chromium of this user on the scanned profile's user data folder. Its own profile
// folder is not one the scan lists, so that it leaves the scanned databases as they are.
function startChromiumOnProfile() {
  const args = [
    '--headless=new',
    '--no-sandbox',
    '--no-first-run',
    '--disable-gpu',
    `--user-data-dir=${join(app.home, 'config/chromium')}`,
    '--profile-directory=Running',
    'about:blank',
  ]
  const env = {
    ...process.env,
    HOME: app.home,
    XDG_CONFIG_HOME: join(app.home, 'config'),
    XDG_CACHE_HOME: join(app.home, 'cache'),
    TMPDIR: join(app.home, 'tmp'),
  }
  const child = spawn(chromiumProgram, args, { env, stdio: 'ignore', detached: true })
  const ended = new Promise((done) => child.once('exit', done))
  return {
    ended,
    running: () => child.exitCode === null && child.signalCode === null,
    // Ends what is left of it (the program closes it first); bounded, never a wait without end.
    stop: async () => {
      try {
        process.kill(-child.pid, 'SIGKILL')
      } catch {
        // already gone
      }
      await within(ended, PATIENCE_MS, 'the Chromium on the scanned profile did not end after SIGKILL')
      // Its helpers outlive it for a moment; the next scan would see them without the browser above
      // them, on the scanned profile their command lines name.
      await until(() => !groupLives(child.pid), 'the helpers of the Chromium on the scanned profile did not end')
    },
  }
}

// Whether any process of the group `pid` leads is still there (a zombie included).
function groupLives(pid) {
  try {
    process.kill(-pid, 0)
    return true
  } catch (error) {
    return error.code !== 'ESRCH'
  }
}

// The browser, once it has written its profile folder.
async function startedChromium() {
  const browser = startChromiumOnProfile()
  await until(
    () => existsSync(join(app.home, 'config/chromium/Running/Preferences')) || !browser.running(),
    'the Chromium on the scanned profile wrote no profile',
  )
  assert.ok(browser.running(), 'the Chromium on the scanned profile ended by itself')
  return browser
}

describe('privacy cleanup in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  // A test that failed with a dialog open leaves the page to the next one as it would be found.
  afterEach(async () => {
    await closeOpenDialogs(page)
  })
  const { source, item } = privacyRows(() => page)
  // The privacy view scanned anew, from whichever view the last test left.
  const rescan = async () => {
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor()
    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-scan"]:not([disabled])').waitFor()
  }
  // Only these items ticked: what the scan ticked by default is unticked first.
  const tickOnly = async (...items) => {
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    for (const chosen of items) await chosen.locator('[data-testid="privacy-item-toggle"]').check()
  }
  // Cleans the ticked items; `meanwhile` runs while the confirmation is open.
  const cleanAndConfirm = async (meanwhile = async () => {}) => {
    await page.locator('[data-testid="privacy-clean"]').click()
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await meanwhile()
    await page.locator('[data-testid="privacy-confirm"]').click()
  }
  const resultText = async () => {
    const result = page.locator('[data-testid="privacy-result"]')
    await result.waitFor()
    return result.innerText()
  }
  // The commands of a bash that keeps times (as its start file sets it) and each command's lines:
  // three, one of three lines, typed into a real interactive bash of the test's home.
  const writeBashHistory = () => {
    const startFile = join(app.home, 'bashrc-times')
    writeFileSync(startFile, "shopt -s lithist\nexport HISTTIMEFORMAT='%F '\n")
    execFileSync('setsid', ['-w', 'bash', '--noprofile', '--rcfile', startFile, '-i'], {
      input: 'ls -la\nfor i in 1 2; do\necho item $i\ndone\ngit status\n',
      env: { HOME: app.home, PATH: '/usr/bin:/bin', TERM: 'dumb', HISTFILE: join(app.home, '.bash_history') },
      stdio: ['pipe', 'ignore', 'ignore'],
      timeout: PATIENCE_MS,
    })
  }
  // The shell history counts the three commands and its details list the one of three lines as one.
  const shellHistoryShowsEachCommandOnce = async (shell) => {
    assert.match(await shell.locator('.qm-privacy-muted').first().innerText(), /^3\b/)
    await shell.locator('[data-testid="privacy-details"]').click()
    const details = page.locator('[data-testid="privacy-details-list"]')
    await details.getByText('Bash · git status').waitFor()
    assert.deepEqual(await details.locator('.qm-privacy-detail-label').allInnerTexts(), [
      'Bash · ls -la',
      'Bash · for i in 1 2; do echo item $i done',
      'Bash · git status',
    ])
  }
  // The history's newest privacy record: its line in the list and its details.
  const newestPrivacyRecord = async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    const newest = page.locator('[data-testid="history-list"] .qm-history-record[data-category="privacyCleanup"]').first()
    const record = await newest.innerText()
    await newest.click()
    const shown = page.locator('[data-testid="history-details"]')
    await shown.waitFor()
    const details = await shown.innerText()
    await page.keyboard.press('Escape')
    await shown.waitFor({ state: 'detached' })
    return { record, details }
  }

  it('scans both profiles and pages the details of the Firefox history', async () => {
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor()
    await page.locator('[data-testid="privacy-time-range"]').selectOption('allTime')
    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-sources"]').waitFor()

    await item('firefox', 'browsingHistory').waitFor()
    await item('chromium', 'browsingHistory').waitFor()
    // The test's own headless Chromium runs on a profile of its own: this one is not in use.
    assert.equal(await source('chromium').getAttribute('data-capability'), 'ready')
    assert.equal(await item('firefox', 'browsingHistory').getAttribute('data-capability'), 'ready')

    await item('firefox', 'browsingHistory').locator('[data-testid="privacy-details"]').click()
    const details = page.locator('[data-testid="privacy-details-list"]')
    await details.waitFor()
    // The list is shown before its first page arrives; wait for the entry rather than read at once.
    await details.getByText('https://a.example/').first().waitFor()
    assert.deepEqual(await stretchedButtons(page, '.qm-privacy-item'), [])
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-scan-en.png'), fullPage: true })
  })

  it('says which browser held a run back and closes it to clean again', {
    skip: existsSync(chromiumProgram) ? false : `no ${chromiumProgram} on this machine`,
  }, async (t) => {
    const toggle = (id, kind) => item(id, kind).locator('[data-testid="privacy-item-toggle"]')
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    await toggle('chromium', 'cookies').check()
    await page.locator('[data-testid="privacy-clean"]').click()
    await page.locator('[data-testid="privacy-dialog"][data-stage="confirm"]').waitFor()
    // Reviewed while no browser ran; the browser starts before the confirmation.
    const browser = await startedChromium()
    t.after(browser.stop)
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await page.locator('[data-testid="privacy-confirm"]').click()

    const result = page.locator('[data-testid="privacy-result"]')
    await result.waitFor()
    const said = await result.innerText()
    assert.match(said, /Chromium was running, so the cleanup was held back; 0 traces were cleared/)
    assert.doesNotMatch(said, /The cleanup was stopped/)
    assert.equal(query('config/chromium/Default/Cookies', 'SELECT COUNT(*) FROM cookies'), '3')
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-held-back-en.png') })

    await page.locator('[data-testid="privacy-close-and-retry"]').click()
    await page.locator('[data-testid="privacy-dialog"][data-stage="close"]').waitFor()
    assert.ok((await page.locator('[data-testid="privacy-running"]').innerText()).includes('Chromium'))
    await page.locator('[data-testid="privacy-close-programs"]').click()
    await result.waitFor()
    assert.match(await result.innerText(), /Cleared and verified 3 privacy traces/)
    await within(browser.ended, PATIENCE_MS, 'the program did not close the Chromium on the scanned profile')
    assert.equal(browser.running(), false)
    assert.equal(query('config/chromium/Default/Cookies', 'SELECT COUNT(*) FROM cookies'), '0')
    await page.locator('[data-testid="privacy-result-close"]').click()
  })

  it('sees a Chromium on the scanned profile, closes it from the dialog and clears both histories', {
    skip: existsSync(chromiumProgram) ? false : `no ${chromiumProgram} on this machine`,
  }, async (t) => {
    const browser = await startedChromium()
    t.after(browser.stop)

    await page.locator('[data-testid="privacy-scan"]').click()
    await page.locator('[data-testid="privacy-scan"]:not([disabled])').waitFor()
    await page.waitForFunction(
      () => document.querySelector('.qm-privacy-source[data-source="chromium"]')?.getAttribute('data-capability') === 'browserRunning',
    )
    assert.equal(await item('chromium', 'browsingHistory').getAttribute('data-capability'), 'browserRunning')

    const toggle = (id, kind) => item(id, kind).locator('[data-testid="privacy-item-toggle"]')
    // Only the two histories: what the scan ticked by default is unticked first.
    const ticked = page.locator('[data-testid="privacy-item-toggle"]:checked')
    while ((await ticked.count()) > 0) await ticked.first().uncheck()
    for (const [id, kind] of [['firefox', 'browsingHistory'], ['chromium', 'browsingHistory']]) await toggle(id, kind).check()
    assert.equal(await page.locator('[data-testid="privacy-item-toggle"]:checked').count(), 2)
    await page.locator('[data-testid="privacy-clean"]').click()
    const dialog = page.locator('[data-testid="privacy-dialog"]')
    await dialog.waitFor()
    assert.equal(await page.locator('[data-testid="privacy-confirm"]').isDisabled(), true)
    await page.locator('[data-testid="privacy-acknowledge"]').check()
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-confirm-en.png') })
    await page.locator('[data-testid="privacy-confirm"]').click()

    await page.locator('[data-testid="privacy-dialog"][data-stage="close"]').waitFor()
    assert.ok((await page.locator('[data-testid="privacy-running"]').innerText()).includes('Chromium'))
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-close-en.png') })
    await page.locator('[data-testid="privacy-close-programs"]').click()

    const result = page.locator('[data-testid="privacy-result"]')
    await result.waitFor()
    assert.match(await result.innerText(), /Cleared and verified \d+ privacy traces?/)
    // The browser was closed, by the program, before its profile changed.
    await within(browser.ended, PATIENCE_MS, 'the program did not close the Chromium on the scanned profile')
    assert.equal(browser.running(), false)
    assert.equal(query('config/chromium/Default/History', 'SELECT COUNT(*) FROM visits'), '0')
    assert.equal(query('config/chromium/Default/History', 'SELECT COUNT(*) FROM urls'), '0')
    assert.equal(visits(app.home, 'WHERE visit_type <> 7'), 0)
    // Downloads were not chosen; the forgotten page is gone from the icon store, the bookmark stays.
    assert.equal(visits(app.home, 'WHERE visit_type = 7'), 3)
    const icons = '.mozilla/firefox/abc.default/favicons.sqlite'
    assert.equal(query(icons, 'SELECT group_concat(page_url) FROM moz_pages_w_icons'), 'https://bookmarked.example/')
    assert.equal(query(icons, 'SELECT group_concat(icon_url) FROM moz_icons'), 'https://bookmarked.example/favicon.ico')
    assert.equal(query(icons, 'PRAGMA foreign_key_check'), '')
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-result-en.png') })
    await page.locator('[data-testid="privacy-result-close"]').click()
    assert.equal(await item('firefox', 'browsingHistory').getAttribute('data-capability'), 'empty')

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    // The run held back, the cookies cleared after closing, and the two histories.
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="history-list"] .qm-history-record[data-category="privacyCleanup"]').length === 3,
    )
  })

  it('closes a Chromium started after the scan and clears the history as the browser left it', {
    skip: existsSync(chromiumProgram) ? false : `no ${chromiumProgram} on this machine`,
  }, async (t) => {
    writeFileSync(join(app.home, 'config/chromium/Default/History'), database('chromium-history.sql'))
    await rescan()
    assert.equal(await item('chromium', 'browsingHistory').getAttribute('data-capability'), 'ready')
    await tickOnly(item('chromium', 'browsingHistory'))

    // The browser starts after the scan and records a visit in the scanned history.
    const browser = await startedChromium()
    t.after(browser.stop)
    query('config/chromium/Default/History', 'INSERT INTO visits VALUES (9, 1, 13344473200000000, 3, 0, 1)')
    await cleanAndConfirm()
    await page.locator('[data-testid="privacy-dialog"][data-stage="close"]').waitFor()
    await page.locator('[data-testid="privacy-close-programs"]').click()

    const said = await resultText()
    assert.match(said, /Cleared and verified 6 privacy traces/)
    assert.doesNotMatch(said, /changed after the scan/)
    await within(browser.ended, PATIENCE_MS, 'the program did not close the Chromium on the scanned profile')
    assert.equal(browser.running(), false)
    assert.equal(query('config/chromium/Default/History', 'SELECT COUNT(*) FROM visits'), '0')
    await page.locator('[data-testid="privacy-result-close"]').click()
    const { record, details } = await newestPrivacyRecord()
    assert.match(record, /cleared 6 traces/)
    assert.match(details, /Browsing history/)
  })

  it('leaves data that changed after the scan, says so and scans again', async () => {
    await rescan()
    await tickOnly(item('chromium', 'downloadHistory'))
    // A download recorded while the user reads the confirmation, by no browser this run closes.
    await cleanAndConfirm(() =>
      query('config/chromium/Default/History', "INSERT INTO downloads VALUES (7, '/home/u/Downloads/late.iso', 13344473200000000)"),
    )
    assert.match(await resultText(), /The data changed after the scan/)
    assert.match(await page.locator('[data-testid="privacy-result-changed"]').innerText(), /Scan again/)
    assert.equal(query('config/chromium/Default/History', 'SELECT COUNT(*) FROM downloads'), '3')
    await page.locator('[data-testid="privacy-result-rescan"]').click()
    await page.locator('[data-testid="privacy-result"]').waitFor({ state: 'detached' })
    await page.locator('[data-testid="privacy-scan"]:not([disabled])').waitFor()
    await page.waitForFunction(
      () => /^3\b/.test(document.querySelector('.qm-privacy-source[data-source="chromium"] .qm-privacy-item[data-kind="downloadHistory"] .qm-privacy-muted')?.textContent ?? ''),
    )
  })

  it('closes the open details of the commands it cleared', async () => {
    writeBashHistory()
    await rescan()
    const shell = item('shell_history', 'shellHistory')
    await shellHistoryShowsEachCommandOnce(shell)
    const details = page.locator('[data-testid="privacy-details-list"]')

    await tickOnly(shell)
    await cleanAndConfirm()
    assert.match(await resultText(), /Cleared and verified 3 privacy traces/)
    await page.locator('[data-testid="privacy-result-close"]').click()
    // Nothing is left to list: the list is gone with the commands, not shown under "Nothing found".
    assert.equal(await shell.getAttribute('data-capability'), 'empty')
    assert.equal(await details.count(), 0)
    assert.equal(await page.getByText('Bash · git status').count(), 0)
    assert.equal(existsSync(join(app.home, '.bash_history')), false)
    const { record, details: recorded } = await newestPrivacyRecord()
    assert.match(record, /cleared 3 traces/)
    assert.match(recorded, /Shell history/)
  })

  it('reports the search terms cleared with the history as cleared, with the total confirmed', async () => {
    writeFileSync(join(app.home, 'config/chromium/Default/History'), database('chromium-history.sql'))
    await rescan()
    await tickOnly(item('chromium', 'browsingHistory'), item('chromium', 'searchHistory'))
    await cleanAndConfirm(async () =>
      assert.match(await page.locator('[data-testid="privacy-plan-total"]').innerText(), /^7 traces/),
    )
    assert.match(await resultText(), /Cleared and verified 7 privacy traces/)
    assert.equal(query('config/chromium/Default/History', 'SELECT COUNT(*) FROM keyword_search_terms'), '0')
    assert.equal(query('config/chromium/Default/History', 'SELECT COUNT(*) FROM visits'), '0')
    await page.locator('[data-testid="privacy-result-close"]').click()
    const { record, details } = await newestPrivacyRecord()
    assert.match(record, /Selected 2 privacy items and cleared 7 traces/)
    assert.doesNotMatch(details, /Unchanged/)
  })

  it('shows the view in Japanese, a command of several lines as one', async () => {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator('[role="option"][data-value="ja-JP"]').click()
    await page.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    await page.locator('button.qm-nav-row[data-view="privacy"]').click()
    await page.locator('.qm-view[data-view="privacy"]').waitFor()
    assert.ok((await page.locator('.qm-privacy-group[data-group="browsers"] h2').innerText()).includes('ブラウザー'))
    writeBashHistory()
    await rescan()
    await shellHistoryShowsEachCommandOnce(item('shell_history', 'shellHistory'))
    await settled(page)
    await page.screenshot({ path: join(output, 'privacy-scan-ja.png'), fullPage: true })
    assert.deepEqual(pageErrors, [])
  })
})
