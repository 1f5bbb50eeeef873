// A run whose history cannot be written says so, in the real executable started as the Windows
// platform over the stand-in machine, in English and in Japanese: a file mounted over the history
// document lets the program read it but never replace it, so every write of the history fails as
// the program makes it. An uninstall removes an
// application's registration and a startup change turns a run item off and on again; each changes
// the machine, then warns that the run is missing from the history, and the log says the write
// failed.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { after, describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { expectNoRecords, pinHistoryDocument, unsavedRun } from './history-unsaved.mjs'
import { chooseLanguage } from './views.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const repository = resolve(import.meta.dirname, '../..')
// Plays "reg delete" on the stand-in machine for the uninstaller scripts.
const windowsTool =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? join(repository, 'build/debug/platform/quillmere_standin_windows_tool')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(repository, 'build/debug/tools/standin_world/standin_world')

const app = existsSync(windowsTool)
  ? await startOnStandinMachine(
      [
        'inventory_machine.json',
        join(import.meta.dirname, 'fixtures/uninstall_processes.json'),
        join(import.meta.dirname, 'fixtures/uninstall_run.json'),
        join(import.meta.dirname, 'fixtures/history_unsaved_uninstall.json'),
        'startup_machine.json',
        'startup_sources_machine.json',
      ],
      { superuserOnly: true, env: { QUILLMERE_STANDIN_WINDOWS_TOOL: windowsTool } },
    )
  : { url: null, skip: 'the stand-in Windows tool is not built' }
const locked = app.skip ? { skip: app.skip, release: () => {} } : pinHistoryDocument(app.home)
const skip = reportSkip(locked)
// A program started for nothing is not left running.
if (locked.skip && app.url) await app.stop()

// The uninstall registrations of `name` the machine holds now. Synchronous, so bounded.
function registrations(name) {
  const world = JSON.parse(execFileSync(worldTool, ['dump', app.machine], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS }))
  return (world.registry ?? []).filter((entry) => entry.key.endsWith(`\\Uninstall\\${name}`)).length
}

describe('uninstalls and startup changes the history could not record, said in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  // Registered before the suite's own hooks, so the mount goes before the home does.
  after(() => locked.release())
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), colorScheme: 'light' })

  async function uninstall(language, name) {
    const unsaved = unsavedRun(app, 'application_uninstall_history_save_failed')
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-scan"]:not([disabled])').waitFor()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    assert.equal(registrations(name), 1)
    await page.locator(`.qm-au-candidate[data-application="${name}"] [data-testid="uninstall-select"]`).check()
    await page.locator('[data-testid="uninstall-prepare"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    await dialog.locator('.qm-modal-actions button.danger').click()
    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    assert.equal(await results.locator(`li[data-application="${name}"]`).getAttribute('data-outcome'), 'completed')
    await unsaved.warned(page, language)
    assert.equal(registrations(name), 0)
    await settled(page)
    await page.screenshot({ path: join(output, `history-unsaved-uninstall-${language}.png`) })
    await page.locator('[data-testid="uninstall-results-done"]').click()
  }

  // The current user's run entry of Vendor Tray, told apart by its source in the page's language.
  const RUN_KEY = { 'en-US': 'Registry run key', 'ja-JP': 'レジストリの Run キー' }

  async function startupChange(language, to) {
    const unsaved = unsavedRun(app, 'startup_history_save_failed')
    await page.locator('button.qm-nav-row[data-view="startup"]').click()
    await page.locator('[data-testid="startup-scan"]').click()
    await page.locator('[data-testid="startup-scan"]:not([disabled])').waitFor()
    await page.locator('[data-testid="startup-list"]').waitFor()
    const runEntry = page.locator('.qm-startup-item[data-item="Vendor Tray"]', { hasText: RUN_KEY[language] })
    await runEntry.locator('[data-testid="startup-toggle"]').click()
    await page.locator(`.qm-startup-item[data-item="Vendor Tray"][data-state="${to}"]`, { hasText: RUN_KEY[language] }).waitFor()
    await unsaved.warned(page, language)
  }

  it('in English: an uninstall and a startup change go through and warn that the history lacks them', async () => {
    await uninstall('en-US', 'Northwind Notes')
    await startupChange('en-US', 'disabled')
    await expectNoRecords(page)
    assert.deepEqual(pageErrors, [])
  })

  it('in Japanese: the same warning in its own words', async () => {
    await chooseLanguage(page, 'ja-JP')
    await uninstall('ja-JP', 'Fabrikam Sketch')
    await startupChange('ja-JP', 'enabled')
    await expectNoRecords(page)
    assert.deepEqual(pageErrors, [])
  })
})
