// The program killed (SIGKILL) in the middle of a change, and started again over what it left.
// The stand-in machine's registry hangs on one setting of an apply, as a stuck system call
// would, and the program is killed there. The next start sets aside a note that is none of
// the program's (nested far beyond any record) and goes on; it records the stopped run from its
// own note, reading each setting once: the history says the run was interrupted, and of every
// setting what the machine shows, changed or not reached, never a failure.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, openMainPage, reportSkip, settled, startApplication, within } from './launch.mjs'
import { onlyHistoryRecord, until } from './views.mjs'
import { PATIENCE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const repository = resolve(import.meta.dirname, '../..')
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(repository, 'build/debug/tools/standin_world/standin_world')
const dataFolder = 'data/app.quillmere.desktop'
const notes = `${dataFolder}/operation-notes`
// A setting this process changes itself (no elevation): it is never written.
const HUNG_SETTING = 'windows.privacy.disable-advertising-id'
const HUNG_KEY = { key: 'HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\AdvertisingInfo', value: 'Enabled' }
// The stand-in's code for a call that never returns.
const HANGING_CALL = 0x7fff_fff0
const env = { QUILLMERE_PLATFORM: 'windows' }

const stranger = `${JSON.stringify({ operationId: 9, kind: 'startup_change', startedAtMs: 1 })}\n${'{"record":'.repeat(100_000)}1${'}'.repeat(100_000)}\n`
const first = await startApplication({ env, files: { [`${notes}/1-stranger.jsonl`]: stranger } })
const skip = reportSkip(first) || (!existsSync(worldTool) && 'the stand-in world tool is not built')

function logText(home) {
  const folder = join(home, dataFolder, 'logs')
  if (!existsSync(folder)) return ''
  return readdirSync(folder)
    .map((name) => readFileSync(join(folder, name), 'utf8'))
    .join('\n')
}

describe('a change the program was killed in, at the next start', { skip }, () => {
  let browser
  let again
  const pageErrors = []
  before(async () => {
    browser = await launchBrowser()
    mkdirSync(output, { recursive: true })
  })
  after(async () => {
    try {
      if (browser) await within(browser.close(), PATIENCE_MS, 'the browser context did not close')
    } finally {
      await first.stop?.()
      await again?.stop?.()
    }
  })

  it('records the settings apply it was killed in as interrupted, each setting as the machine shows it', async () => {
    // The start went on past the note that is no note, and set it aside.
    assert.ok(existsSync(join(first.home, notes, '1-stranger.jsonl.unreadable')))
    assert.ok(!existsSync(join(first.home, notes, '1-stranger.jsonl')))

    let page = await openMainPage(browser, first.url, pageErrors)
    await page.locator('button.qm-nav-row[data-view="system-optimization"]').click()
    await page.locator('.qm-so-item').first().waitFor()
    // The smart proposal's elevated settings and the one that hangs, the only one this process
    // changes itself: the elevated ones are changed through the helper first, then that one hangs.
    // The kill then lands where nothing is half written whenever it comes after the helper's batch
    // ended, which the log tells; no outside sign tells when the hung call is entered, so the
    // plan leaves no other setting of this process for the kill to cut through.
    await page.locator('.qm-so-modes [data-mode="smart"]').click()
    const proposed = await page.locator('.qm-so-item').evaluateAll((rows) =>
      rows
        .filter((row) => row.dataset.status === 'recommended' && row.querySelector('input')?.checked)
        .map((row) => ({
          setting: row.dataset.setting,
          elevated: [...row.querySelectorAll('.qm-badge')].some((badge) => badge.textContent.trim() === 'Needs administrator'),
        })),
    )
    assert.ok(proposed.some(({ setting }) => setting === HUNG_SETTING), `${HUNG_SETTING} is not proposed`)
    assert.ok(proposed.some(({ elevated }) => elevated), 'no elevated setting is proposed')
    const left = proposed.filter(({ setting, elevated }) => !elevated && setting !== HUNG_SETTING)
    for (const { setting } of left) await page.locator(`.qm-so-item[data-setting="${setting}"] input`).uncheck()
    const planned = proposed.length - left.length
    assert.equal(await page.locator('[data-testid="so-apply"]').innerText(), `Apply ${planned} Changes`)
    assert.equal(await page.locator(`.qm-so-item[data-setting="${HUNG_SETTING}"] input`).isChecked(), true)

    // From now on the registry never answers a write of that one setting.
    const faults = mkdtempSync(join(tmpdir(), 'quillmere-fault-'))
    try {
      writeFileSync(join(faults, 'world.json'), JSON.stringify({ registryFaults: [{ ...HUNG_KEY, operation: 'set', code: HANGING_CALL }] }))
      execFileSync(worldTool, ['import', join(first.home, dataFolder, 'windows-standin'), join(faults, 'world.json')], {
        stdio: 'ignore',
        timeout: PATIENCE_MS,
      })
    } finally {
      rmSync(faults, { recursive: true, force: true })
    }
    await page.locator('[data-testid="so-apply"]').click()
    // The settings that need elevation go first, through the helper; then the one that hangs.
    const noted = () => readdirSync(join(first.home, notes)).some((name) => name.endsWith('.jsonl'))
    await until(noted, 'the run noted nothing')
    await until(() => /windows_system_settings_elevated_batch_finished/.test(logText(first.home)), 'the elevated settings never ended')
    await page.close()
    await first.kill()
    assert.ok(noted(), 'the killed run left its note')

    again = await startApplication({ env, home: first.home })
    assert.ok(again.url, again.skip)
    // Recorded, so the note is gone; the stranger stays set aside.
    assert.deepEqual(readdirSync(join(again.home, notes)), ['1-stranger.jsonl.unreadable'])

    page = await openMainPage(browser, again.url, pageErrors)
    // What the machine shows now, setting by setting.
    await page.locator('button.qm-nav-row[data-view="system-optimization"]').click()
    await page.locator('.qm-so-item').first().waitFor()
    // History names each setting as this view does.
    const names = new Map(
      await page
        .locator('.qm-so-item')
        .evaluateAll((rows) => rows.map((row) => [row.dataset.setting, row.querySelector('.qm-so-name').textContent.trim()])),
    )
    const hung = names.get(HUNG_SETTING)
    const optimized = new Set(
      await page
        .locator('.qm-so-item[data-status="optimized"]')
        .evaluateAll((rows) => rows.map((row) => row.querySelector('.qm-so-name').textContent.trim())),
    )
    assert.equal(optimized.has(hung), false)
    assert.ok(optimized.size > 0, 'no setting was changed before the kill')

    const { outcome, summary, rows } = await onlyHistoryRecord(page)
    assert.equal(outcome, 'Interrupted')
    assert.match(summary, /Outcome Interrupted/)
    assert.match(summary, new RegExp(`${planned} selected · \\d+ done · 0 failed`))
    assert.equal(rows.length, planned)
    // Every setting as the machine shows it: none failed, none cut short (each one is either
    // written or still as the plan found it), the hung one not reached.
    for (const [setting, , status] of rows) {
      assert.equal(status, optimized.has(setting) ? 'Changed' : 'Not reached', setting)
    }
    assert.deepEqual(
      rows.filter(([setting]) => setting === hung).map(([setting, , status]) => [setting, status]),
      [[hung, 'Not reached']],
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'history-interrupted.png') })
    assert.deepEqual(pageErrors, [])
  })
})
