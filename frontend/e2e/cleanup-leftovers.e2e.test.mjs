// Application leftovers in the deep cleanup view, in the real executable over the stand-in Windows
// machine: the uninstall view lists the installed programs (and so learns where each keeps its
// folders); one of them is then removed outside the program; a deep-cleanup scan offers the folders
// it left beside the rules, the user keeps one chosen, confirms, and exactly that folder is gone from
// the machine's disk; the history records the deletion. Then a program whose publisher's folder also
// holds the data of another of its programs, still installed, is removed: that folder is offered but
// not chosen, and a cleanup with the choices as offered leaves the other program's data alone.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, rmSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { PATIENCE_MS, SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const repository = resolve(import.meta.dirname, '../..')
const windowsToolPath =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? join(repository, 'build/debug/platform/quillmere_standin_windows_tool')

const app = existsSync(windowsToolPath)
  ? await startOnStandinMachine([
      'inventory_machine.json',
      join(import.meta.dirname, 'fixtures/uninstall_processes.json'),
      join(import.meta.dirname, 'fixtures/uninstall_run.json'),
      join(import.meta.dirname, 'fixtures/leftovers_shared_publisher.json'),
    ], {
      superuserOnly: true,
      env: { QUILLMERE_STANDIN_WINDOWS_TOOL: windowsToolPath },
    })
  : { url: null, skip: 'the stand-in Windows tool is not built' }
const skip = reportSkip(app)


describe('application leftovers in deep cleanup', { skip, timeout: SUITE_MS }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), colorScheme: 'light' })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()
  const roaming = () => join(app.machine, 'drives/C/Users/alice/AppData/Roaming/Northwind Notes')
  const local = () => join(app.machine, 'drives/C/Users/alice/AppData/Local/Northwind Notes')
  const contoso = () => join(app.machine, 'drives/C/Users/alice/AppData/Roaming/Contoso')
  const windowsTool = (...args) =>
    execFileSync(windowsToolPath, args, {
      env: { ...process.env, QUILLMERE_STANDIN_MACHINE: app.machine },
      stdio: 'ignore',
      timeout: PATIENCE_MS,
    })

  it('offers the folders of a program removed elsewhere and deletes only the one kept chosen', async () => {
    // The program learns the installed applications and their folders from its catalog.
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('[data-testid="uninstall-list"]').waitFor()
    await page.locator('.qm-au-candidate[data-application="Northwind Notes"]').waitFor()

    // Removed by its own uninstaller, started outside the program.
    windowsTool('reg', 'delete', 'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Northwind Notes', '/reg:64', '/f')
    assert.ok(existsSync(roaming()) && existsSync(local()))

    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    // No rule finds anything on this machine: the leftovers are offered all the same.
    const section = page.locator('[data-testid="cleanup-leftovers"]')
    await section.waitFor()
    assert.equal(await page.getByText('Nothing to clean').count(), 0)
    const rows = section.locator('li')
    const paths = await section.locator('[data-testid="cleanup-leftover-path"]').allInnerTexts()
    assert.ok(paths.some((p) => p.endsWith('\\AppData\\Roaming\\Northwind Notes')), paths.join('\n'))
    assert.ok(paths.some((p) => p.endsWith('\\AppData\\Local\\Northwind Notes')), paths.join('\n'))
    for (const name of await section.locator('.qm-cleanup-leftover-main > span').allInnerTexts()) {
      assert.equal(name.trim(), 'Northwind Notes')
    }
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-leftovers.png') })

    // Only the roaming folder stays chosen; no rule is.
    for (const row of await rows.all()) {
      const box = row.locator('[data-testid="cleanup-leftover-select"]')
      const isRoaming = (await row.locator('[data-testid="cleanup-leftover-path"]').innerText()).endsWith('\\Roaming\\Northwind Notes')
      if ((await box.isChecked()) !== isRoaming) await box.click()
    }
    for (const box of await page.locator('[data-testid^="cleanup-rule-"]:checked').all()) await box.uncheck()

    // The figures agree with the rows, in either language: what the scan offers holds the
    // leftovers, the count is of the rows ticked, and the confirm names the folder that goes.
    const figures = async ({ selectedItems, appLeftovers, back }) => {
      assert.equal(await text(page.locator('[data-testid="cleanup-reclaimable"]')), await text(section.locator('.qm-cleanup-leftovers-total')))
      assert.notEqual(await text(page.locator('[data-testid="cleanup-recommended"]')), '0 B')
      const ticked = await page.locator('[data-testid="cleanup-leftover-select"]:checked, [data-testid^="cleanup-rule-"]:checked').count()
      assert.equal(ticked, 1)
      assert.match(await text(page.locator('.qm-cleanup-footer-figures')), new RegExp(`${selectedItems}: ${ticked}\\b`))
      await page.locator('[data-testid="cleanup-clean"]').click()
      const confirm = page.locator('[data-testid="confirm-dialog"]')
      await confirm.waitFor()
      const folders = await confirm.locator('[data-testid="cleanup-confirm-folder"]').allInnerTexts()
      assert.equal(folders.length, 1, folders.join('\n'))
      assert.match(folders[0], /^Northwind Notes · C:\\Users\\alice\\AppData\\Roaming\\Northwind Notes$/)
      assert.match(await confirm.innerText(), new RegExp(appLeftovers))
      if (back) {
        await confirm.getByRole('button', { name: back }).click()
        await confirm.waitFor({ state: 'detached' })
      }
      return confirm
    }
    const chooseLanguage = async (language) => {
      await page.locator('button.qm-nav-row[data-view="settings"]').click()
      await page.locator('[data-testid="language"]').click()
      await page.locator(`[role="option"][data-value="${language}"]`).click()
      await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
      await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
      await section.waitFor()
    }
    await chooseLanguage('ja-JP')
    await figures({ selectedItems: '選択した項目', appLeftovers: 'アプリの残留データ', back: '選択に戻る' })
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-leftovers-ja.png') })
    await chooseLanguage('en-US')
    const confirm = await figures({ selectedItems: 'Selected items', appLeftovers: 'App leftovers' })
    const listed = await confirm.locator('[data-testid="cleanup-confirm-list"] > li').allInnerTexts()
    assert.equal(listed.length, 1, listed.join('\n'))
    assert.match(listed[0], /^App leftovers\n1 leftover locations from 1 apps · /)
    await confirm.getByRole('button', { name: 'Start cleanup' }).click()

    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    const leftoversRow = result.locator('[data-testid="cleanup-result-leftovers"]')
    await leftoversRow.waitFor()
    assert.match(await text(leftoversRow), /1/)
    assert.equal(existsSync(roaming()), false)
    assert.ok(existsSync(join(local(), 'Cache/index.db')))
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-leftovers-result.png') })
  })

  it('records the deletion in the history', async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const record = page.locator('.qm-history-record').filter({
      has: page.locator('.qm-history-summary', { hasText: 'Removed 1 leftover' }),
    })
    await record.first().waitFor()
    // The row names the folder it removed, as the scan showed it.
    await record.first().click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    const notes = await details.locator('[data-testid="history-item-note"]').allInnerTexts()
    assert.ok(notes.some((note) => note.trim().endsWith('\\AppData\\Roaming\\Northwind Notes')), notes.join('\n'))
    await details.locator('.qm-modal-actions button').click()
    await details.waitFor({ state: 'detached' })
    assert.deepEqual(pageErrors, [])
  })

  it('never chooses a folder that holds the data of a program still installed', async () => {
    // Contoso and Contoso Editor, both of Contoso Ltd., are installed; the program observes them.
    await page.locator('button.qm-nav-row[data-view="application-uninstall"]').click()
    await page.locator('[data-testid="uninstall-scan"]').click()
    await page.locator('.qm-au-candidate[data-application="Contoso"]').waitFor()
    await page.locator('.qm-au-candidate[data-application="Contoso Editor"]').waitFor()

    // Contoso's own uninstaller, started outside the program, removes it and keeps the user's data.
    windowsTool('reg', 'delete', 'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Contoso', '/reg:64', '/f')
    rmSync(join(app.machine, 'drives/C/Users/alice/AppData/Local/Programs/Contoso'), { recursive: true })

    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan"]').click()
    const section = page.locator('[data-testid="cleanup-leftovers"]')
    await section.waitFor()
    const rows = section.locator('li')
    await rows.filter({ hasText: 'Contoso' }).first().waitFor()
    let offered = 0
    let chosen = 0
    for (const row of await rows.all()) {
      const path = await row.locator('[data-testid="cleanup-leftover-path"]').innerText()
      const checked = await row.locator('[data-testid="cleanup-leftover-select"]').isChecked()
      if (path.endsWith('\\Roaming\\Contoso')) {
        offered += 1
        assert.equal(checked, false, 'the folder Contoso Editor shares is chosen')
        await row.locator('[data-testid="cleanup-leftover-shared"]').waitFor()
      } else if (checked) {
        chosen += 1
      }
    }
    assert.equal(offered, 1)
    // The folders Northwind Notes left in the first test are still chosen, so the run has work to do.
    assert.ok(chosen > 0)
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-leftovers-shared.png') })

    // Clean with the choices as offered.
    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    const listed = await confirm.locator('[data-testid="cleanup-confirm-list"] > li').allInnerTexts()
    assert.ok(listed.some((line) => line.startsWith(`App leftovers\n${chosen} leftover locations from `)), listed.join('\n'))
    await confirm.getByRole('button', { name: 'Start cleanup' }).click()
    const leftoversRow = page.locator('[data-testid="cleanup-result"] [data-testid="cleanup-result-leftovers"]')
    await leftoversRow.waitFor()

    assert.equal(existsSync(local()), false)
    for (const file of ['contoso.json', 'Editor/settings.json', 'Editor/drafts/novel.txt']) {
      assert.ok(existsSync(join(contoso(), file)), file)
    }
    assert.equal(readFileSync(join(contoso(), 'Editor/drafts/novel.txt'), 'utf8'), 'Chapter one. It was a dark and stormy night.')
    assert.deepEqual(pageErrors, [])
  })
})
