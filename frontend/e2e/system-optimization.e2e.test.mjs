// The system optimisation view over the stand-in Windows machine: two settings applied, one of
// them through the elevated helper, then both restored from the recovery record.
import assert from 'node:assert/strict'
import { existsSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

const output = join(import.meta.dirname, 'output')
const app = await startApplication({ env: { QUILLMERE_PLATFORM: 'windows' } })
const skip = reportSkip(app)

const USER_SETTING = 'windows.explorer.show-file-extensions'
const ELEVATED_SETTING = 'windows.network.disable-llmnr'

describe('system optimization in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  const row = (id) => page.locator(`.qm-so-item[data-setting="${id}"]`)

  it('applies a user and an elevated setting and restores both', async () => {
    await page.locator('button.qm-nav-row[data-view="system-optimization"]').click()
    await page.locator('.qm-view[data-view="system-optimization"]').waitFor()
    await row(USER_SETTING).waitFor()
    assert.equal(await page.locator('.qm-so-item').count(), 152)
    assert.equal(await row(USER_SETTING).getAttribute('data-status'), 'recommended')
    assert.equal(await row(ELEVATED_SETTING).getAttribute('data-status'), 'recommended')
    // Nothing that weakens the system is proposed.
    await page.locator('.qm-so-modes [data-mode="smart"]').click()
    assert.equal(await row('windows.security.disable-defender').locator('input').isChecked(), false)
    await page.locator('.qm-so-modes [data-mode="unchanged"]').click()

    await row(USER_SETTING).locator('input').check()
    await row(ELEVATED_SETTING).locator('input').check()
    assert.equal(await page.locator('[data-testid="so-apply"]').innerText(), 'Apply 2 Changes')
    await settled(page)
    await page.screenshot({ path: join(output, 'system-optimization-plan.png'), fullPage: false })

    // A security-weakening setting asks by name before anything runs.
    await row('windows.security.disable-defender').locator('input').check()
    await page.locator('[data-testid="so-apply"]').click()
    const risky = page.locator('[data-testid="so-risky"]')
    await risky.waitFor()
    assert.match(await risky.innerText(), /Turn off Microsoft Defender Antivirus — Turns off antivirus protection/)
    await page.screenshot({ path: join(output, 'system-optimization-confirm.png') })
    await page.getByRole('button', { name: 'Cancel' }).click()
    await row('windows.security.disable-defender').locator('input').uncheck()

    await page.locator('[data-testid="so-apply"]').click()
    await page.waitForFunction(
      (ids) => ids.every((id) => document.querySelector(`.qm-so-item[data-setting="${id}"]`)?.dataset.status === 'optimized'),
      [USER_SETTING, ELEVATED_SETTING],
    )
    assert.match(await row(ELEVATED_SETTING).innerText(), /Restorable/)
    // Both held; a restart is asked for exactly when one of them takes effect only after one.
    assert.equal(await page.locator('[data-testid="so-failure"]').count(), 0)
    const restartDue = (await Promise.all([USER_SETTING, ELEVATED_SETTING].map((id) => row(id).innerText()))).some((text) =>
      text.includes('Takes effect after a restart'),
    )
    assert.equal(await page.locator('[data-testid="so-restart"]').isVisible(), restartDue)
    await settled(page)
    await page.screenshot({ path: join(output, 'system-optimization-applied.png') })

    await page.locator('[data-testid="so-restore"]').click()
    await page.getByRole('button', { name: 'Restore Previous Settings' }).last().click()
    await page.waitForFunction(
      (ids) => ids.every((id) => document.querySelector(`.qm-so-item[data-setting="${id}"]`)?.dataset.status === 'recommended'),
      [USER_SETTING, ELEVATED_SETTING],
    )
    assert.equal(await page.locator('[data-testid="so-restore"]').isDisabled(), true)
    await settled(page)
    await page.screenshot({ path: join(output, 'system-optimization-restored.png') })
    assert.deepEqual(pageErrors, [])
  })

  // The history names each setting as the view does, in the language chosen, never by its id.
  it('names the changed settings in the history as the view names them, in two languages', async () => {
    for (const [language, names] of [
      ['en-US', ['Show file extensions', 'Turn off LLMNR']],
      ['ja-JP', ['ファイルの拡張子を表示', 'LLMNR をオフ']],
    ]) {
      if (language !== 'en-US') await chooseLanguage(page, language)
      await page.locator('button.qm-nav-row[data-view="history"]').click()
      await page.locator('[data-testid="history-list"]').waitFor()
      const records = page.locator('.qm-history-record[data-category="systemOptimization"]')
      assert.equal(await records.count(), 2)
      await records.first().click()
      const details = page.locator('[data-testid="history-details"]')
      await details.waitFor()
      const titles = await details.locator('[data-testid="history-item-title"]').allInnerTexts()
      assert.deepEqual(titles.map((title) => title.trim()).sort(), [...names].sort(), language)
      await details.locator('.qm-modal-actions button').click()
      await details.waitFor({ state: 'detached' })
    }
    assert.deepEqual(pageErrors, [])
  })

  // The key the recovery record is sealed with is lost: the originals stay on record, are shown as
  // not confirmed and are not offered, until the user confirms them; the confirmation says in words
  // what the setting held, and the restore says which setting it leaves as it is. In Japanese (the
  // language the test before chose) and in English.
  it('keeps originals whose key was lost, names them in words and restores those the user confirms', async () => {
    const SECOND = 'windows.explorer.show-hidden-files'
    const TEXTS = {
      'ja-JP': { unset: 'この設定は未設定でした', except: (name) => `ただし${name}は` },
      'en-US': {
        unset: 'the setting was not set',
        except: (name) => `except ${name}: its recorded original is not confirmed`,
      },
    }
    const key = join(app.home, 'data', 'app.quillmere.desktop', 'system-settings-recovery.key')
    const dialog = page.locator('[data-testid="confirm-dialog"]')
    const confirmButton = () => dialog.locator('.qm-modal-actions .qm-button.primary')
    const dialogText = async () => (await dialog.innerText()).replace(/\s+/g, ' ')
    await page.locator('button.qm-nav-row[data-view="system-optimization"]').click()
    await row(USER_SETTING).waitFor()
    await row(USER_SETTING).locator('input').check()
    await row(SECOND).locator('input').check()
    await page.locator('[data-testid="so-apply"]').click()
    for (const id of [USER_SETTING, SECOND]) {
      await page.waitForFunction((id) => document.querySelector(`.qm-so-item[data-setting="${id}"]`)?.dataset.status === 'optimized', id)
    }
    assert.ok(existsSync(key))
    rmSync(key)

    await page.locator('[data-testid="so-scan"]').click()
    await row(USER_SETTING).locator('[data-testid="so-unconfirmed"]').waitFor()
    await row(SECOND).locator('[data-testid="so-unconfirmed"]').waitFor()
    assert.equal(await page.locator('[data-testid="so-restore"]').isDisabled(), true)

    // The recorded original in words, never as the record it is kept in, in both languages.
    const said = {}
    for (const language of ['ja-JP', 'en-US']) {
      if (language === 'en-US') {
        await chooseLanguage(page, 'en-US')
        await page.locator('button.qm-nav-row[data-view="system-optimization"]').click()
      }
      await row(USER_SETTING).locator('[data-testid="so-confirm-original"]').click()
      await confirmButton().waitFor()
      said[language] = await dialogText()
      assert.doesNotMatch(said[language], /"type"|[{}]/, language)
      assert.ok(said[language].includes(TEXTS[language].unset), said[language])
      if (language === 'ja-JP') {
        await page.keyboard.press('Escape')
        await dialog.waitFor({ state: 'detached' })
      }
    }
    await settled(page)
    await page.screenshot({ path: join(output, 'system-optimization-confirm-original.png') })
    await confirmButton().click()
    await row(USER_SETTING).locator('[data-testid="so-unconfirmed"]').waitFor({ state: 'detached' })
    assert.ok(existsSync(key))

    // One original confirmed, one not: the restore says which setting it leaves as it is.
    const secondName = (await row(SECOND).locator('.qm-so-name, strong').first().innerText()).trim()
    await page.locator('[data-testid="so-restore"]').click()
    await confirmButton().waitFor()
    assert.ok((await dialogText()).includes(TEXTS['en-US'].except(secondName)), await dialogText())
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await chooseLanguage(page, 'ja-JP')
    await page.locator('button.qm-nav-row[data-view="system-optimization"]').click()
    const secondNameJa = (await row(SECOND).locator('.qm-so-name, strong').first().innerText()).trim()
    await page.locator('[data-testid="so-restore"]').click()
    await confirmButton().waitFor()
    assert.ok((await dialogText()).includes(TEXTS['ja-JP'].except(secondNameJa)), await dialogText())
    await confirmButton().click()
    await page.waitForFunction((id) => document.querySelector(`.qm-so-item[data-setting="${id}"]`)?.dataset.status === 'recommended', USER_SETTING)
    assert.equal(await row(SECOND).getAttribute('data-status'), 'optimized')
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    assert.equal(await page.locator('.qm-history-record[data-category="systemOptimization"]').count(), 4)
    assert.deepEqual(pageErrors, [])
  })
})
