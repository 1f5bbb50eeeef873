// The startup items view over the stand-in Windows machine, driven in the real executable started
// as the Windows platform: it lists the fixture world's items, filters them, disables and
// re-enables a current-user run item and a machine run item (through the elevated helper the
// program starts), deletes a leftover and disables a whole group through the review dialog, and
// the machine and the history show every change.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'
import { PATIENCE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(import.meta.dirname, '../../build/debug/tools/standin_world/standin_world')
const app = await startOnStandinMachine(['startup_machine.json', 'startup_sources_machine.json'])

// The stand-in machine as it is now. Synchronous, so bounded.
const machineWorld = () =>
  JSON.parse(execFileSync(worldTool, ['dump', app.machine], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: PATIENCE_MS }))
const skip = reportSkip(app)

describe('startup items in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  const row = (name) => page.locator(`.qm-startup-item[data-item="${name}"]`)

  it('lists and filters the startup items of every source', async () => {
    await page.locator('button.qm-nav-row[data-view="startup"]').click()
    await page.locator('.qm-view[data-view="startup"]').waitFor()
    await page.locator('[data-testid="startup-scan"]').click()
    await page.locator('[data-testid="startup-list"]').waitFor()

    const names = (await page.locator('.qm-startup-item-name').allInnerTexts()).map((n) => n.trim())
    for (const name of ['Vendor Tray', 'Vendor Update Service', 'Vendor Update Task', 'launch', 'LegacyAgent', 'Contoso Notes']) {
      assert.ok(names.includes(name), `${name} in ${names}`)
    }
    assert.equal(await row('Vendor Tray').first().getAttribute('data-state'), 'enabled')
    // A button or the details switch is as wide as its text, never as wide as the row, and the
    // row's controls stay on the line of its name.
    const stretched = await page.locator('.qm-startup-item').evaluateAll((rows) =>
      rows.flatMap((item) => {
        const width = item.getBoundingClientRect().width
        const name = item.querySelector('.qm-startup-item-name').getBoundingClientRect()
        return [...item.querySelectorAll('button, summary')]
          .filter((control) => {
            const box = control.getBoundingClientRect()
            return box.width > width / 3 || (control.tagName === 'BUTTON' && box.top > name.bottom + 24)
          })
          .map((control) => `${item.dataset.item}: ${control.textContent.trim()}`)
      }),
    )
    assert.deepEqual(stretched, [])
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-list.png') })

    await page.locator('.qm-chip[data-filter="disabled"]').click()
    const disabled = (await page.locator('.qm-startup-item-name').allInnerTexts()).map((n) => n.trim())
    assert.ok(disabled.includes('Gone Helper'))
    assert.ok(!disabled.includes('Vendor Update Task'))
    await page.locator('.qm-chip[data-filter="leftovers"]').click()
    assert.ok((await page.locator('.qm-startup-item-name').allInnerTexts()).every((n) => n.trim() !== 'Vendor Tray'))
    await page.locator('.qm-chip[data-filter="all"]').click()
    await page.locator('[data-testid="startup-search"]').fill('vendor tray')
    assert.ok((await row('Vendor Tray').count()) >= 1)
    assert.equal(await row('LegacyAgent').count(), 0)
    await page.locator('[data-testid="startup-search"]').fill('')
  })

  it('disables and re-enables a run item of the current user', async () => {
    const runItem = row('Vendor Tray').filter({ hasText: 'Registry run key' })
    await runItem.locator('[data-testid="startup-toggle"]').click()
    await page.locator('.qm-startup-item[data-item="Vendor Tray"][data-state="disabled"]', { hasText: 'Registry run key' }).waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-disabled.png') })

    await row('Vendor Tray').filter({ hasText: 'Registry run key' }).locator('[data-testid="startup-toggle"]').click()
    await page.locator('.qm-startup-item[data-item="Vendor Tray"][data-state="enabled"]', { hasText: 'Registry run key' }).waitFor()
  })

  it('disables and re-enables a machine run item through the elevated helper', async () => {
    const machineItem = () => row('VendorUpdate').filter({ hasText: 'Registry run key' })
    assert.equal(await machineItem().locator('[data-testid="startup-toggle"]').getAttribute('title'), 'Needs administrator rights')
    await machineItem().locator('[data-testid="startup-toggle"]').click()
    await page.locator('.qm-startup-item[data-item="VendorUpdate"][data-state="disabled"]', { hasText: 'Registry run key' }).waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-elevated-disabled.png') })

    await machineItem().locator('[data-testid="startup-toggle"]').click()
    await page.locator('.qm-startup-item[data-item="VendorUpdate"][data-state="enabled"]', { hasText: 'Registry run key' }).waitFor()
    assert.equal(await page.locator('[data-testid="startup-elevating"]').count(), 0)
  })

  it('deletes a leftover run entry through the review, which names it as removed for good', async () => {
    const review = page.locator('[data-testid="confirm-dialog"]')
    const remove = row('Gone Helper').locator('button.danger')
    assert.equal((await remove.innerText()).trim(), 'Delete Startup Item')
    await remove.click()
    await review.waitFor()
    assert.equal((await review.locator('.qm-modal-title').innerText()).trim(), 'Delete Startup Items')
    assert.deepEqual(
      (await review.locator('[data-testid="startup-review-items"] li').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
      ['Gone Helper · Registry run key · will be removed for good'],
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-delete-review.png') })
    await review.getByRole('button', { name: 'Confirm' }).click()
    await row('Gone Helper').waitFor({ state: 'detached' })
    const run = machineWorld().registry.find((entry) => entry.key.startsWith('HKEY_USERS\\') && entry.key.endsWith('\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'))
    const names = run.values.map((value) => value.name)
    assert.ok(!names.includes('Gone Helper'), `the value is gone from the machine: ${names}`)
    assert.ok(names.includes('Vendor Tray'))
  })

  it('disables a whole group with a task warning through the review, and the machine holds it', async () => {
    const group = page.locator('.qm-startup-group', { has: page.locator('.qm-startup-group-name', { hasText: 'Vendor Suite' }) })
    const review = page.locator('[data-testid="confirm-dialog"]')
    await group.getByRole('button', { name: 'Disable All' }).click()
    await review.waitFor()
    const listed = await review.locator('[data-testid="startup-review-items"] li').allInnerTexts()
    assert.ok(listed.some((t) => /^Machine Boot · Scheduled task · will be disabled$/.test(t.replace(/\s+/g, ' ').trim())), `${listed}`)
    assert.ok((await review.locator('[data-testid="startup-review-warnings"]').innerText()).includes('Machine Boot'))
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-disable-all-review.png') })
    await review.getByRole('button', { name: 'Confirm' }).click()
    await page.waitForFunction(
      () => document.querySelector('.qm-startup-item[data-item="Machine Boot"]')?.dataset.state === 'disabled',
    )
    const boot = machineWorld().tasks.find((task) => task.path === '\\Vendor\\Machine Boot')
    assert.equal(boot.enabled, false)
  })

  it('shows every change in the operation history', async () => {
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    await page.locator('[data-testid="history-list"] .qm-history-record[data-category="startupManagement"]').first().waitFor()
    // Four toggles, the deletion and the group change.
    await page.waitForFunction(() => document.querySelectorAll('.qm-history-record[data-category="startupManagement"]').length === 6)
    // Each record says what kind of change it made, newest first.
    const summaries = async () =>
      (await page.locator('.qm-history-record[data-category="startupManagement"] .qm-history-summary').allInnerTexts()).map((t) => t.trim())
    const english = await summaries()
    assert.match(english[0], /^Disabled (\d+) of \1 startup items$/)
    assert.deepEqual(english.slice(1), [
      'Deleted 1 of 1 startup items',
      'Enabled 1 of 1 startup items',
      'Disabled 1 of 1 startup items',
      'Enabled 1 of 1 startup items',
      'Disabled 1 of 1 startup items',
    ])
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-history.png') })

    await page.locator('button.qm-nav-row[data-view="settings"]').click()
    await page.locator('[data-testid="language"]').click()
    await page.locator('[role="option"][data-value="ja-JP"]').click()
    await page.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    const japanese = await summaries()
    assert.deepEqual(japanese.slice(1, 3), [
      '1 件のスタートアップ項目のうち 1 件を削除',
      '1 件のスタートアップ項目のうち 1 件を有効化',
    ])
    assert.match(japanese[0], /^(\d+) 件のスタートアップ項目のうち \1 件を無効化$/)
    await settled(page)
    await page.screenshot({ path: join(output, 'startup-history-ja.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('says, in English and in Japanese, that this machine has no console to open', async () => {
    const expected = {
      'en-US': ['Windows tool not available', 'This computer has no such Windows console, so nothing was opened.'],
      'ja-JP': ['Windows ツールを利用できません', 'このコンピューターにはこの Windows コンソールがないため、何も開いていません。'],
    }
    for (const [language, [title, message]] of Object.entries(expected)) {
      await page.locator('button.qm-nav-row[data-view="settings"]').click()
      await page.locator('[data-testid="language"]').click()
      await page.locator(`[role="option"][data-value="${language}"]`).click()
      await page.waitForFunction((lang) => document.documentElement.lang === lang, language)
      await page.locator('button.qm-nav-row[data-view="startup"]').click()
      await page.locator('[data-testid="startup-list"]').waitFor()
      await page.locator('[data-testid="startup-open-tool"]').first().click()
      const toast = page.locator('.qm-toast.error')
      await toast.waitFor()
      assert.equal((await toast.locator('.qm-toast-title').innerText()).trim(), title)
      assert.equal((await toast.locator('.qm-toast-text').innerText()).trim(), message)
      await settled(page)
      await page.screenshot({ path: join(output, `startup-no-console-${language}.png`) })
      await toast.locator('.qm-toast-close').click()
      await toast.waitFor({ state: 'detached' })
    }
    assert.deepEqual(pageErrors, [])
  })
})
