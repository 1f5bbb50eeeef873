// What the uninstall's close step tells while it waits, and the folder a closed and uninstalled
// application left, in the real executable over the stand-in Windows machine.
//
// Northwind Notes runs as two processes and, asked to close, keeps running (it asks to save its
// work). The machine's process list is the test's own: it holds the close at its looks at that list
// (a FIFO the stand-in tasklist waits on), ends one process itself, and reads what the step says:
// which application, how many of its processes are left and how long the close has waited; once the
// close gives up (after the program's own graceful wait), how long it waited. A forced close then
// lets the uninstall run to its result and the history.
//
// Contoso keeps no folder in its registration; its uninstaller lies in Local\Programs\Contoso,
// which it leaves behind. Contoso Editor, of the same publisher, stays installed: the leftovers
// list that folder unticked and say why, and once ticked it is deleted and recorded.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { closeSync, constants, existsSync, openSync, readFileSync, renameSync, rmSync, writeFileSync, writeSync } from 'node:fs'
import { writeFile } from 'node:fs/promises'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { until } from './views.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const fixtures = join(import.meta.dirname, 'fixtures')
const repository = resolve(import.meta.dirname, '../..')
const windowsTool =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? join(repository, 'build/debug/platform/quillmere_standin_windows_tool')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(repository, 'build/debug/tools/standin_world/standin_world')
const worlds = ['uninstall_run.json', 'uninstall_close.json', 'uninstall_close_progress.json'].map((name) => join(fixtures, name))
const app = existsSync(windowsTool)
  ? await startOnStandinMachine(['inventory_machine.json', ...worlds], {
      superuserOnly: true,
      env: { QUILLMERE_STANDIN_WINDOWS_TOOL: windowsTool },
    })
  : { url: null, skip: 'the stand-in Windows tool is not built' }
const skip = reportSkip(app)

const drive = (...parts) => join(app.machine, 'drives/C', ...parts)
const processList = () => drive('standin-processes.csv')
const runningOnMachine = () => readFileSync(processList(), 'utf8')
const endProcess = (line) => writeFileSync(processList(), runningOnMachine().replace(`${line}\r\n`, ''))
const contosoFolder = () => drive('Users/alice/AppData/Local/Programs/Contoso')

function registrations() {
  const world = JSON.parse(execFileSync(worldTool, ['dump', app.machine], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS }))
  return (world.registry ?? []).flatMap((entry) => {
    const found = /\\Uninstall\\([^\\]+)$/i.exec(entry.key)
    return found ? [found[1]] : []
  })
}

// The gate the stand-in tasklist waits on while it exists: each write lets one look at the
// process list by (it resolves once that look has taken it).
const gate = () => drive('standin-gate')
const holdLooks = () => execFileSync('mkfifo', [gate()], { timeout: PATIENCE_MS })
const letOneLookBy = () => writeFile(gate(), '\n')
// No look waits any more: new looks find no gate, and one already waiting is let by.
function releaseLooks() {
  if (!existsSync(gate())) return
  const away = `${gate()}.released`
  renameSync(gate(), away)
  try {
    const fd = openSync(away, constants.O_WRONLY | constants.O_NONBLOCK)
    writeSync(fd, '\n')
    closeSync(fd)
  } catch (error) {
    // Nobody was waiting.
    if (error.code !== 'ENXIO') throw error
  } finally {
    rmSync(away, { force: true })
  }
}

describe('the uninstall close step while it waits, and what the closed application left', { skip, timeout: SUITE_MS }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), colorScheme: 'light', cleanup: releaseLooks })
  const row = (name) => page.locator(`.qm-au-candidate[data-application="${name}"]`)
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()
  const chooseLanguage = async (language, back) => {
    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator(`[role="option"][data-value="${language}"]`).click()
    await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator(back).waitFor()
  }

  it('says which application it waits for, how many of its processes are left and for how long', async () => {
    assert.equal(runningOnMachine().match(/"Northwind Notes\.exe"/g).length, 2)
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    await row('Northwind Notes').locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()
    const close = page.locator('[data-testid="uninstall-close"]')
    await close.waitFor()
    const northwind = close.locator('li[data-application="Northwind Notes"]')
    const status = northwind.locator('[data-testid="uninstall-close-status"]')

    holdLooks()
    try {
      await close.locator('[data-testid="uninstall-close-apps"]').click()
      // The first look finds both processes; the close then waits at its next look.
      await letOneLookBy()
      await until(async () => /^2 processes left · waited \d+ s$/.test(await text(status)), 'the close never told its first look')
      assert.equal(await text(close.locator('[data-testid="uninstall-close-apps"]')), 'Closing…')
      await settled(page)
      await page.screenshot({ path: join(output, 'application-uninstall-close-progress.png') })
      // The user closes one window; the other asks to save and stays. (The look held meanwhile
      // has a time-out of its own, so nothing slow happens while it is held.)
      endProcess('"Northwind Notes.exe","5231"')
    } finally {
      releaseLooks()
    }

    // The close gives up after its graceful wait, on the program's clock, with one process left.
    await close.locator('[data-testid="uninstall-close-apps"]').filter({ hasText: 'Force Close' }).waitFor()
    assert.equal(await text(northwind.locator('.qm-au-close-processes')), 'Northwind Notes.exe')
    const waited = /^Still running after (\d+) s$/.exec(await text(status))
    assert.ok(waited && Number(waited[1]) >= 5, await text(status))
    // The same step in Japanese, once the close has given up and nothing waits on time.
    await chooseLanguage('ja-JP', '[data-testid="uninstall-close"]')
    assert.match(await text(status), /^\d+ 秒待っても実行中です$/)
    await chooseLanguage('en-US', '[data-testid="uninstall-close"]')
    assert.match(await text(status), /^Still running after \d+ s$/)
    assert.match(runningOnMachine(), /"Northwind Notes\.exe","5230"/)
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-close-still-running.png') })

    await close.locator('[data-testid="uninstall-close-apps"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.doesNotMatch(runningOnMachine(), /Northwind Notes\.exe/)
    await dialog.locator('.qm-modal-actions button.danger').click()
    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    assert.equal(await results.locator('li[data-application="Northwind Notes"]').getAttribute('data-outcome'), 'completed')
    assert.ok(!registrations().includes('Northwind Notes'))
    await page.locator('[data-testid="uninstall-results-done"]').click()

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const uninstall = page.locator('.qm-history-record[data-category="applicationUninstall"]')
    await uninstall.first().waitFor()
    assert.equal(await uninstall.count(), 1)
    assert.match(await uninstall.innerText(), /Uninstalled 1 of 1 selected app/)
    assert.deepEqual(pageErrors, [])
  })

  it('lists the folder an application known by its uninstaller left, unticked while its publisher’s other app is installed', async () => {
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    await row('Contoso Editor').waitFor()
    // What the run before took off the machine is gone from the list, and stays gone once a close
    // has answered with the catalog it was made from.
    // How many applications the list holds (how many are ready changes as the close finds them running).
    const summary = async () => /^\d+ apps/.exec(await text(page.locator('[data-testid="uninstall-summary"]')))?.[0]
    const listed = await summary()
    assert.equal(await row('Northwind Notes').count(), 0)
    await row('Contoso').locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()
    const close = page.locator('[data-testid="uninstall-close"]')
    await close.waitFor()
    await close.locator('[data-testid="uninstall-close-apps"]').click()
    // Known by name only: the user closes it and checks again; the wait was told all the same.
    await page.locator('[data-testid="uninstall-close"][data-stage="manual"]').waitFor()
    assert.match(await text(close.locator('li[data-application="Contoso"] [data-testid="uninstall-close-status"]')), /^Still running after \d+ s$/)
    assert.equal(await row('Northwind Notes').count(), 0)
    assert.equal(await summary(), listed)
    // The same in another language: the list the page shows again is still the one after the run.
    await chooseLanguage('ja-JP', '[data-testid="uninstall-close"][data-stage="manual"]')
    assert.equal(await row('Northwind Notes').count(), 0)
    assert.equal(await row('Contoso').count(), 1)
    await chooseLanguage('en-US', '[data-testid="uninstall-close"][data-stage="manual"]')
    assert.equal(await summary(), listed)
    endProcess('"contoso.exe","6340"')
    await close.locator('[data-testid="uninstall-close-check"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    await dialog.locator('.qm-modal-actions button.danger').click()
    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    assert.equal(await results.locator('li[data-application="Contoso"]').getAttribute('data-outcome'), 'completed')
    assert.ok(!registrations().includes('Contoso'))
    await page.locator('[data-testid="uninstall-results-done"]').click()
    // Its uninstaller removed the registration and left its folder.
    assert.ok(existsSync(join(contosoFolder(), 'uninstall.exe')))

    await page.locator('[data-testid="leftovers-scan"]').click()
    const panel = page.locator('[data-testid="leftovers-panel"]')
    const list = panel.locator('[data-testid="leftovers-list"]')
    await list.waitFor()
    const contosoPath = 'C:\\Users\\alice\\AppData\\Local\\Programs\\Contoso'
    // A backslash escapes in a selector: each is written twice.
    const folder = list.locator(`li[data-path="${contosoPath.replaceAll('\\', '\\\\')}"]`)
    await folder.waitFor()
    assert.equal(await folder.getAttribute('data-application'), 'Contoso')
    assert.equal(await folder.locator('[data-testid="leftover-select"]').isChecked(), false)
    assert.equal(
      await text(folder.locator('[data-testid="leftover-shared"]')),
      'Not selected: Contoso Editor is still installed and may keep its data here',
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-leftover-shared.png') })
    await chooseLanguage('ja-JP', '[data-testid="leftovers-list"]')
    assert.equal(
      await text(folder.locator('[data-testid="leftover-shared"]')),
      '選択していません: Contoso Editor はインストールされたままで、ここにデータを保存している可能性があります',
    )
    await chooseLanguage('en-US', '[data-testid="leftovers-list"]')

    // The user decides: only that folder goes.
    for (const box of await list.locator('[data-testid="leftover-select"]').all()) {
      if (await box.isChecked()) await box.uncheck()
    }
    await folder.locator('[data-testid="leftover-select"]').check()
    await panel.locator('[data-testid="leftovers-delete"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    assert.deepEqual(await confirm.locator('[data-testid="leftovers-confirm-rows"] li').allInnerTexts(), [contosoPath])
    await confirm.locator('.qm-modal-actions button.danger').click()
    await panel.locator('[data-testid="leftovers-result"]').waitFor()
    assert.match(await text(panel.locator('[data-testid="leftovers-result"]')), /^1 deleted · 0 not deleted/)
    assert.equal(existsSync(contosoFolder()), false)
    assert.ok(existsSync(drive('Program Files/Contoso Editor/editor.exe')))

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const record = page.locator('.qm-history-record[data-category="deepCleanup"]')
    await record.first().waitFor()
    assert.equal(await record.count(), 1)
    assert.equal(await text(record.locator('.qm-history-summary')), 'Removed 1 leftover')
    await record.click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    const notes = await details.locator('[data-testid="history-item-note"]').allInnerTexts()
    assert.deepEqual(notes.map((note) => note.trim()), [contosoPath])
    assert.deepEqual(pageErrors, [])
  })
})
