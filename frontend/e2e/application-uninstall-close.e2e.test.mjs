// Closing a running application from the uninstall view, in the real executable started as the
// Windows platform over the stand-in machine. The machine's own process list says "Northwind Notes"
// runs; choosing it leads to the close step, whose "Close Apps" ends the process on that machine (its
// taskkill.exe takes it out of the list), and the uninstall then runs to its result: the application
// leaves the list and its registration the machine, and the history view shows the run.
//
// "Contoso" is registered without an executable the inventory knows, so its process is known by
// its name alone, which another program could share: the back end neither asks it to close nor
// forces it. The close step says so and asks the user to close it; a new check finds it gone and
// the uninstall runs to its result and the history.
//
// A preview that already fails an item means the machine changed since the list was read: the page
// says so and stops there. The back end's preparation fails a whole batch rather than an item when
// an application changed, so the answer's preview is marked failed on its way to the page; the rest
// is the real program, and nothing runs.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const fixtures = join(import.meta.dirname, 'fixtures')
const repository = resolve(import.meta.dirname, '../..')
// Plays "reg delete" on the stand-in machine for the uninstaller script.
const windowsTool =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? join(repository, 'build/debug/platform/quillmere_standin_windows_tool')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(repository, 'build/debug/tools/standin_world/standin_world')
const app = existsSync(windowsTool)
  ? await startOnStandinMachine(
      ['inventory_machine.json', join(fixtures, 'uninstall_run.json'), join(fixtures, 'uninstall_close.json')],
      { env: { QUILLMERE_STANDIN_WINDOWS_TOOL: windowsTool } },
    )
  : { url: null, skip: 'the stand-in Windows tool is not built' }
const skip = reportSkip(app)

// The uninstall registrations the machine holds now, by key name.
function registrations() {
  // Synchronous, so bounded: a dump that hangs would stall the whole file where no test timeout fires.
  const world = JSON.parse(execFileSync(worldTool, ['dump', app.machine], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS }))
  return (world.registry ?? []).flatMap((entry) => {
    const found = /\\Uninstall\\([^\\]+)$/i.exec(entry.key)
    return found ? [found[1]] : []
  })
}
const processList = () => join(app.machine, 'drives/C/standin-processes.csv')
const runningOnMachine = () => readFileSync(processList(), 'utf8')


describe('closing a running application before its uninstall', { skip, timeout: SUITE_MS }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), colorScheme: 'light' })

  const row = (name) => page.locator(`.qm-au-candidate[data-application="${name}"]`)
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()
  const names = async () => (await page.locator('.qm-au-name').allInnerTexts()).map((n) => n.trim())

  it('closes the running application on its machine, then uninstalls it to the end', async () => {
    assert.match(runningOnMachine(), /Northwind Notes\.exe/)
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    assert.match(await text(row('Northwind Notes')), /Close app/)

    await row('Northwind Notes').locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()
    const close = page.locator('[data-testid="uninstall-close"]')
    await close.waitFor()
    assert.equal(await text(close.locator('h2')), 'Close apps before uninstalling')
    assert.deepEqual(await close.locator('li').evaluateAll((items) => items.map((i) => i.dataset.application)), ['Northwind Notes'])
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-close.png') })
    await close.locator('[data-testid="uninstall-close-apps"]').click()

    // Closed on the machine the running state came from; the uninstall is then prepared.
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.doesNotMatch(runningOnMachine(), /Northwind Notes\.exe/)
    assert.match(runningOnMachine(), /explorer\.exe/)
    assert.equal(await text(dialog.locator('.qm-modal-title')), 'Uninstall the selected 1 app?')
    assert.equal(
      await text(dialog.locator('.qm-modal-text')),
      'The selected apps’ uninstallers will run in sequence. If an app opens its own window, follow its steps to uninstall',
    )
    await dialog.locator('.qm-modal-actions button.danger').click()

    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    assert.equal(await results.locator('li[data-application="Northwind Notes"]').getAttribute('data-outcome'), 'completed')
    assert.match(await text(results.locator('[data-testid="uninstall-results-summary"]')), /^Uninstalled: 1 · Failed: 0 · Cancelled: 0 · Space freed: /)
    // The list drops it at once, without a new scan.
    assert.ok(!(await names()).includes('Northwind Notes'))
    assert.ok(!registrations().includes('Northwind Notes'))
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-closed-results.png') })
    await page.locator('[data-testid="uninstall-results-done"]').click()

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const uninstall = page.locator('.qm-history-record[data-category="applicationUninstall"]')
    await uninstall.first().waitFor()
    assert.equal(await uninstall.count(), 1)
    assert.match(await uninstall.innerText(), /Uninstalled 1 of 1 selected app/)
    assert.deepEqual(pageErrors, [])
  })

  it('refuses a preview that already fails an item and runs nothing', async () => {
    await page.route('**/ipc/prepare_application_uninstall_batch', async (route) => {
      const response = await route.fetch()
      const answer = await response.json()
      const first = answer.preview.results[0]
      first.actions[0].status = 'failed'
      first.actions[0].reason = 'componentChanged'
      first.failedItemCount = 1
      answer.preview.failedItemCount = 1
      answer.preview.failedApplicationCount = 1
      await route.fulfill({ response, json: answer })
    })
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    await row('Old Timer').locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()

    const refused = page.locator('[data-testid="uninstall-preview-refused"]')
    await refused.waitFor()
    assert.equal(await text(refused), 'Some apps changed. Refresh the list and try again')
    assert.equal(await page.locator('[data-testid="confirm-dialog"]').count(), 0)
    assert.equal(await text(page.locator('[data-testid="uninstall-prepare"]')), 'Uninstall Selected (1)')
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-preview-refused.png') })
    await page.unroute('**/ipc/prepare_application_uninstall_batch')

    // Nothing ran: the registration stays and the history has no new run.
    assert.ok(registrations().includes('Old Timer'))
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    assert.equal(await page.locator('.qm-history-record[data-category="applicationUninstall"]').count(), 1)
    assert.deepEqual(pageErrors, [])
  })

  it('asks the user to close an application known by name only, then uninstalls it once it is gone', async () => {
    assert.match(runningOnMachine(), /"contoso\.exe","6340"/)
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    assert.match(await text(row('Contoso')), /Close app/)
    // The choice the refused preview left stays out of this run.
    await row('Old Timer').locator('[data-testid="uninstall-select"]').uncheck()
    await row('Contoso').locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()
    const close = page.locator('[data-testid="uninstall-close"]')
    await close.waitFor()
    await close.locator('[data-testid="uninstall-close-apps"]').click()

    // No force is offered for it: the page says why and asks the user to close it.
    await page.locator('[data-testid="uninstall-close"][data-stage="manual"]').waitFor()
    const manualText =
      'Quillmere knows these apps only by name, so it cannot close them safely: another program may have the same name. Close them yourself, then select Check Again.'
    assert.equal(await text(close.locator('[data-testid="uninstall-close-manual"]')), manualText)
    assert.equal(await close.locator('[data-testid="uninstall-close-message"]').count(), 0)
    assert.equal(await close.locator('[data-testid="uninstall-close-apps"]').count(), 0)
    const contoso = close.locator('li[data-application="Contoso"]')
    assert.equal(await contoso.getAttribute('data-close'), 'manual')
    assert.equal(await text(contoso.locator('.qm-au-close-processes')), 'contoso.exe')
    assert.equal(await text(contoso.locator('.qm-au-close-note')), 'Close it yourself')
    const check = close.locator('[data-testid="uninstall-close-check"]')
    assert.equal(await text(check), 'Check Again')
    await settled(page)
    await page.screenshot({ path: join(output, 'application-uninstall-close-manual.png') })

    // Checking while it still runs keeps the step where it is, and nothing ended the process.
    await check.click()
    await check.filter({ hasText: 'Checking…' }).waitFor()
    await check.filter({ hasText: 'Check Again' }).waitFor()
    assert.equal(await close.getAttribute('data-stage'), 'manual')
    assert.equal(await text(close.locator('[data-testid="uninstall-close-manual"]')), manualText)
    assert.match(runningOnMachine(), /"contoso\.exe","6340"/)

    // The user closes it; the next check finds it gone and the uninstall goes on.
    writeFileSync(processList(), runningOnMachine().replace('"contoso.exe","6340"\r\n', ''))
    await check.click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    assert.equal(await close.count(), 0)
    assert.equal(await text(dialog.locator('.qm-modal-title')), 'Uninstall the selected 1 app?')
    await dialog.locator('.qm-modal-actions button.danger').click()

    const results = page.locator('[data-testid="uninstall-results"]')
    await results.waitFor()
    assert.equal(await results.locator('li[data-application="Contoso"]').getAttribute('data-outcome'), 'completed')
    assert.match(await text(results.locator('[data-testid="uninstall-results-summary"]')), /^Uninstalled: 1 · Failed: 0 · Cancelled: 0 · /)
    assert.ok(!(await names()).includes('Contoso'))
    assert.ok(!registrations().includes('Contoso'))
    await page.locator('[data-testid="uninstall-results-done"]').click()

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const uninstalls = page.locator('.qm-history-record[data-category="applicationUninstall"]')
    await uninstalls.nth(1).waitFor()
    assert.equal(await uninstalls.count(), 2)
    assert.match(await uninstalls.first().innerText(), /Uninstalled 1 of 1 selected app/)
    assert.deepEqual(pageErrors, [])
  })
})
