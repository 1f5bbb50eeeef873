// An uninstall the program was killed (SIGKILL) in, over the stand-in machine: the application's
// own uninstaller had done its work (its registration removed, its done mark written) and the
// program was still waiting on it. The next start checks the registration once: gone, so the
// history tells the application as uninstalled, in a run that was interrupted, not as failed.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, openMainPage, reportSkip, settled, startApplication, startOnStandinMachine, within } from './launch.mjs'
import { onlyHistoryRecord, until } from './views.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const repository = resolve(import.meta.dirname, '../..')
// Plays "reg delete" on the stand-in machine for the uninstaller script.
const windowsTool =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? join(repository, 'build/debug/platform/quillmere_standin_windows_tool')
const fixtures = mkdtempSync(join(tmpdir(), 'quillmere-stopped-uninstall-'))
const uninstaller = 'C:\\Users\\alice\\AppData\\Local\\Programs\\Northwind Notes\\Uninstall Northwind Notes.exe'
writeFileSync(
  join(fixtures, 'world.json'),
  JSON.stringify({
    tools: [
      {
        path: uninstaller,
        // Does its work, marks it done (with its process id) and then does not end (bounded all
        // the same): the program is still waiting on it when it is killed.
        script: `#!/bin/sh\n"$QUILLMERE_STANDIN_WINDOWS_TOOL" reg delete 'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Northwind Notes' /reg:64 /f\necho $$ > "$(dirname "$0")/done-mark"\nexec sleep 120\n`,
      },
    ],
  }),
)
const env = { QUILLMERE_STANDIN_WINDOWS_TOOL: windowsTool }
const app = existsSync(windowsTool)
  ? await startOnStandinMachine(['inventory_machine.json', join(import.meta.dirname, 'fixtures/uninstall_processes.json'), join(fixtures, 'world.json')], { env })
  : { url: null, skip: 'the stand-in Windows tool is not built' }
rmSync(fixtures, { recursive: true, force: true })
const skip = reportSkip(app)

describe('an uninstall the program was killed in, at the next start', { skip, timeout: SUITE_MS }, () => {
  let browser
  let again
  const pageErrors = []
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    try {
      if (browser) await within(browser.close(), PATIENCE_MS, 'the browser context did not close')
    } finally {
      await again?.stop?.()
      await app.stop?.()
    }
  })

  it('tells the application whose uninstaller had finished as uninstalled, the run as interrupted', async () => {
    let page = await openMainPage(browser, app.url, pageErrors)
    const row = (name) => page.locator(`.qm-au-candidate[data-application="${name}"]`)
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    await row('Northwind Notes').locator('[data-testid="uninstall-select"]').check()
    await page.locator('[data-testid="uninstall-prepare"]').click()
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    await dialog.waitFor()
    await dialog.locator('.qm-modal-actions button.danger').click()

    const mark = join(app.machine, 'drives/C/Users/alice/AppData/Local/Programs/Northwind Notes/done-mark')
    await until(() => existsSync(mark), 'the uninstaller never finished its work')
    await until(() => readFileSync(mark, 'utf8').endsWith('\n'), 'the done mark was never written')
    await page.close()
    await app.kill()
    // The uninstaller runs in a session of its own: ended here, as the machine's restart would.
    try {
      process.kill(Number(readFileSync(mark, 'utf8')), 'SIGKILL')
    } catch {
      // already gone
    }

    again = await startApplication({ env: { ...env, QUILLMERE_PLATFORM: 'windows', QUILLMERE_STANDIN_MACHINE: app.machine }, home: app.home })
    assert.ok(again.url, again.skip)
    page = await openMainPage(browser, again.url, pageErrors)
    const { outcome, summary, rows } = await onlyHistoryRecord(page)
    assert.equal(outcome, 'Interrupted')
    assert.match(summary, /Outcome Interrupted/)
    assert.match(summary, /1 selected · 1 done · 0 failed/)
    assert.deepEqual(
      rows.map(([, title, status]) => [title, status]),
      [['Northwind Notes', 'Done']],
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'history-interrupted-uninstall.png') })
    assert.deepEqual(pageErrors, [])
  })
})
