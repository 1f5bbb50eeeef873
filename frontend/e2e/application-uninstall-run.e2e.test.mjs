// An uninstall run in the real executable started as the Windows platform over the stand-in
// machine: a per-user application whose own uninstaller removes its registration and one whose
// uninstaller fails are chosen together, confirmed, run and reported each with its own result; the
// list then no longer has the first and still has the second, in light and dark. The folders
// the removed application left behind are then found and reviewed, the one kept chosen is deleted
// for real, and the history view shows both the uninstall and the leftover deletion.
//
// Last, a machine-wide Windows Installer product and a Chocolatey package, which need administrator
// rights, are removed by the program's own elevation broker (started as the superuser, as the tests
// run). The broker starts nothing that anyone but the superuser could have changed, so this
// machine lives in a folder only the superuser may change, not in the temporary folder.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const repository = resolve(import.meta.dirname, '../..')
// Plays "reg delete" on the stand-in machine for the uninstaller script.
const windowsTool =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? join(repository, 'build/debug/platform/quillmere_standin_windows_tool')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(repository, 'build/debug/tools/standin_world/standin_world')
const product = '{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A}'

const app = existsSync(windowsTool)
  ? await startOnStandinMachine(
      [
        'inventory_machine.json',
        join(import.meta.dirname, 'fixtures/uninstall_processes.json'),
        join(import.meta.dirname, 'fixtures/uninstall_run.json'),
        'msiexec_machine.json',
      ],
      { superuserOnly: true, env: { QUILLMERE_STANDIN_WINDOWS_TOOL: windowsTool } },
    )
  : { url: null, skip: 'the stand-in Windows tool is not built' }
const skip = reportSkip(app)

// What the machine holds of the product now: its installer entry and its uninstall registrations.
function productOnMachine() {
  // Synchronous, so bounded: a dump that hangs would stall the whole file where no test timeout fires.
  const world = JSON.parse(
    execFileSync(worldTool, ['dump', app.machine], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS }),
  )
  return {
    installed: (world.installer ?? []).some((entry) => entry.productCode.toUpperCase() === product),
    registrations: (world.registry ?? []).filter((entry) => entry.key.toUpperCase().endsWith(`\\UNINSTALL\\${product}`)).length,
  }
}

// Every page wait below has its own bound; this one also covers the calls that have none (media
// emulation, page evaluation) and fails the file by name instead of stalling the run.

describe('an uninstall run in the real executable', { skip, timeout: SUITE_MS }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), colorScheme: 'light' })

  const names = async () => (await page.locator('.qm-au-name').allInnerTexts()).map((n) => n.trim())
  const row = (name) => page.locator(`.qm-au-candidate[data-application="${name}"]`)
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

  it('confirms what will run for each chosen application', async () => {
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    assert.ok((await names()).includes('Northwind Notes'))

    const prepare = page.locator('[data-testid="uninstall-prepare"]')
    assert.ok(await prepare.isDisabled())
    // Only what can be removed offers a choice; a running application too, as it is closed first.
    assert.equal(await row('No Command App').locator('[data-testid="uninstall-select"]').count(), 0)
    assert.equal(await row('Tailspin Toys').locator('[data-testid="uninstall-select"]').count(), 1)
    await row('Northwind Notes').locator('[data-testid="uninstall-select"]').check()
    await row('Old Timer').locator('[data-testid="uninstall-select"]').check()
    assert.equal(await text(prepare), 'Uninstall Selected (2)')
    await prepare.click()

    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.equal(await text(dialog.locator('.qm-modal-title')), 'Uninstall the selected 2 apps?')
    const rows = dialog.locator('[data-testid="uninstall-confirm-rows"] > li')
    assert.deepEqual(await rows.evaluateAll((items) => items.map((i) => i.dataset.application)), ['Northwind Notes', 'Old Timer'])
    for (const how of await rows.locator('[data-testid="uninstall-confirm-how"]').allInnerTexts())
      assert.equal(how.trim(), "The app's own uninstaller · opens its own window")
    assert.equal(await text(dialog.locator('[data-testid="uninstall-confirm-elevation"]')), 'No administrator rights are needed.')
    assert.equal(await text(dialog.locator('[data-testid="uninstall-confirm-total"]')), '2 apps · 4.24 KB')
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-confirm.png') })
  })

  it('runs the uninstallers, reports each application and drops the removed one from the list, in light and dark', async () => {
    await page.locator('[data-testid="confirm-dialog"] .qm-modal-actions button.danger').click()
    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    const outcome = results.locator('li[data-application="Northwind Notes"]')
    assert.equal(await outcome.getAttribute('data-outcome'), 'completed')
    assert.equal(await text(outcome.locator('[data-testid="uninstall-outcome"]')), 'Removed')
    const failed = results.locator('li[data-application="Old Timer"]')
    assert.equal(await failed.getAttribute('data-outcome'), 'failed')
    assert.equal(await text(failed), 'Old Timer The uninstaller reported an error Failed')
    assert.equal(await text(results.locator('[data-testid="uninstall-results-summary"]')), 'Uninstalled: 1 · Failed: 1 · Cancelled: 0 · Space freed: 4.24 KB')
    assert.equal(await results.locator('[data-testid="uninstall-restart"]').count(), 0)

    // The list drops it once the run answers, without a rescan; the rest of the catalog stays.
    await page.waitForFunction(() => ![...document.querySelectorAll('.qm-au-name')].some((n) => n.textContent.trim() === 'Northwind Notes'))
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    assert.ok((await names()).includes('Old Timer'))
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-results.png') })
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-results-dark.png') })
    await page.emulateMedia({ colorScheme: 'light' })

    await page.locator('[data-testid="uninstall-results-done"]').click()
    assert.equal(await results.count(), 0)
    assert.equal(await text(page.locator('[data-testid="uninstall-prepare"]')), 'Uninstall Selected (0)')
    assert.deepEqual(pageErrors, [])
  })

  it('finds the folders the removed application left behind and deletes only the ones kept chosen', async () => {
    // The removed application's data folders stay on disk after its uninstaller ran.
    const roaming = join(app.machine, 'drives/C/Users/alice/AppData/Roaming/Northwind Notes')
    const local = join(app.machine, 'drives/C/Users/alice/AppData/Local/Northwind Notes')
    const programs = join(app.machine, 'drives/C/Users/alice/AppData/Local/Programs/Northwind Notes')
    assert.ok(existsSync(roaming) && existsSync(local))

    await page.locator('[data-testid="leftovers-scan"]').click()
    const panel = page.locator('[data-testid="leftovers-panel"]')
    const list = panel.locator('[data-testid="leftovers-list"]')
    await list.waitFor()
    const rows = list.locator('li')
    // Only the removed application's folders, its own program folder among them: the one still
    // installed owns its own.
    assert.deepEqual(await rows.evaluateAll((items) => items.map((i) => [i.dataset.application, i.dataset.path])), [
      ['Northwind Notes', 'C:\\Users\\alice\\AppData\\Local\\Programs\\Northwind Notes'],
      ['Northwind Notes', 'C:\\Users\\alice\\AppData\\Local\\Northwind Notes'],
      ['Northwind Notes', 'C:\\Users\\alice\\AppData\\Roaming\\Northwind Notes'],
    ])
    assert.equal(await text(rows.nth(2)), 'Northwind Notes C:\\Users\\alice\\AppData\\Roaming\\Northwind Notes App data · 1 file · 32 B')
    assert.ok(await rows.nth(2).locator('[data-testid="leftover-select"]').isChecked())
    await settled(page)
    await page.screenshot({ path: join(output, 'application-leftovers-review.png') })

    // The program folder and the cache folder are kept.
    await rows.nth(0).locator('[data-testid="leftover-select"]').uncheck()
    await rows.nth(1).locator('[data-testid="leftover-select"]').uncheck()
    assert.equal(await text(panel.locator('[data-testid="leftovers-chosen"]')), '1 folder selected · 32 B')
    await panel.locator('[data-testid="leftovers-delete"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.equal(await text(dialog.locator('.qm-modal-title')), 'Delete 1 leftover folder?')
    assert.deepEqual(await dialog.locator('[data-testid="leftovers-confirm-rows"] > li').allInnerTexts(), [
      'C:\\Users\\alice\\AppData\\Roaming\\Northwind Notes',
    ])
    await settled(page)
    await page.screenshot({ path: join(output, 'application-leftovers-confirm.png') })
    await dialog.locator('.qm-modal-actions button.danger').click()

    const result = panel.locator('[data-testid="leftovers-result"]')
    await result.waitFor()
    assert.equal(await text(result), '1 deleted · 0 not deleted · 32 B freed')
    assert.equal(await panel.locator('[data-testid="leftovers-history-unsaved"]').count(), 0)
    assert.ok(!existsSync(roaming))
    assert.ok(existsSync(join(local, 'Cache/index.db')))
    assert.ok(existsSync(programs))
    await settled(page)
    await page.screenshot({ path: join(output, 'application-leftovers-deleted.png') })
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await settled(page)
    await page.screenshot({ path: join(output, 'application-leftovers-deleted-dark.png') })
    await page.emulateMedia({ colorScheme: 'light' })
    await panel.locator('[data-testid="leftovers-close"]').click()
    assert.equal(await panel.count(), 0)
    assert.deepEqual(pageErrors, [])
  })

  it('shows the uninstall and the leftover deletion in the history view', async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const records = page.locator('.qm-history-record')
    const leftovers = records.filter({ has: page.locator('.qm-history-summary', { hasText: 'Removed 1 leftover' }) })
    await leftovers.first().waitFor()
    assert.equal(await leftovers.first().getAttribute('data-category'), 'deepCleanup')
    const uninstall = page.locator('.qm-history-record[data-category="applicationUninstall"]')
    assert.equal(await uninstall.count(), 1)
    assert.match(await uninstall.innerText(), /Uninstalled 1 of 2 selected apps/)
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-history.png') })

    await leftovers.first().click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    assert.match(await details.innerText(), /Northwind Notes/)
    await settled(page)
    await page.screenshot({ path: join(output, 'application-leftovers-history-details.png') })
    await page.keyboard.press('Escape')
    assert.deepEqual(pageErrors, [])
  })

  it('removes a machine-wide product and a Chocolatey package through the broker and no longer lists them', async () => {
    const chocolateyPackage = join(app.machine, 'drives/C/ProgramData/chocolatey/lib/7zip')
    assert.deepEqual(productOnMachine(), { installed: true, registrations: 2 })
    assert.ok(existsSync(chocolateyPackage))
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    for (const name of ['Contoso Editor', '7zip']) await row(name).locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()

    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    const rows = dialog.locator('[data-testid="uninstall-confirm-rows"] > li')
    assert.deepEqual((await rows.evaluateAll((items) => items.map((i) => i.dataset.application))).sort(), ['7zip', 'Contoso Editor'])
    for (const how of await rows.locator('[data-testid="uninstall-confirm-how"]').allInnerTexts()) assert.match(how, /needs administrator rights/)
    assert.equal(
      await text(dialog.locator('[data-testid="uninstall-confirm-elevation"]')),
      'Administrator rights will be asked for once, for 2 apps.',
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-elevated-confirm.png') })
    await dialog.locator('.qm-modal-actions button.danger').click()

    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    for (const name of ['Contoso Editor', '7zip']) {
      const outcome = results.locator(`li[data-application="${name}"]`)
      assert.equal(await outcome.getAttribute('data-outcome'), 'completed', name)
      assert.equal(await text(outcome.locator('[data-testid="uninstall-outcome"]')), 'Removed')
    }
    assert.match(await text(results.locator('[data-testid="uninstall-results-summary"]')), /^Uninstalled: 2 · Failed: 0 · Cancelled: 0/)
    await page.waitForFunction(
      () => ![...document.querySelectorAll('.qm-au-name')].some((n) => ['Contoso Editor', '7zip'].includes(n.textContent.trim())),
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-elevated-results.png') })

    // The broker's removals reached the machine itself: the product and its registrations in both
    // registry views, and the package's folder.
    assert.deepEqual(productOnMachine(), { installed: false, registrations: 0 })
    assert.ok(!existsSync(chocolateyPackage))
    assert.deepEqual(pageErrors, [])
  })
})
