// Deep cleanup in the real executable started as the Windows platform over the stand-in machine:
// the scan applies the Windows rules to the machine's own folders (a Chrome Beta profile's caches,
// the workspace app's caches), the page shows them as the machine's paths, the user keeps one
// location back, and the confirmed cleanup removes the rest from the disk and lands in the history.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const KiB = 1024
const local = 'C:\\Users\\standin\\AppData\\Local'
const roaming = 'C:\\Users\\standin\\AppData\\Roaming'
const beta = `${local}\\Google\\Chrome Beta\\User Data`
const files = [
  [`${beta}\\Default\\Cache\\Cache_Data\\data_1`, 200 * KiB],
  [`${beta}\\Profile 2\\Code Cache\\js\\index`, 100 * KiB],
  [`${beta}\\Default\\Bookmarks`, 1 * KiB],
  [`${roaming}\\Notion\\Cache\\Cache_Data\\f_000001`, 150 * KiB],
  [`${roaming}\\Notion\\GPUCache\\data_0`, 50 * KiB],
  [`${roaming}\\Notion\\Local Storage\\leveldb\\000003.log`, 1 * KiB],
]
const worldFolder = mkdtempSync(join(tmpdir(), 'quillmere-cleanup-world-'))
const world = join(worldFolder, 'deep_cleanup_machine.json')
writeFileSync(
  world,
  JSON.stringify({
    machine: { userName: 'standin', userSid: 'S-1-5-21-1000-1000-1000-1001', computerName: 'CLEANUP-PC' },
    files: files.map(([path, bytes]) => ({ path, content: 'x'.repeat(bytes) })),
  }),
)

const app = await startOnStandinMachine([world])
const skip = reportSkip(app)
const onDisk = (windowsPath) => join(app.machine, 'drives', 'C', ...windowsPath.slice(3).split('\\'))

describe('deep cleanup of the Windows rules in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(worldFolder, { recursive: true, force: true }),
  })

  it('scans the machine, cleans the chosen caches after confirmation and records the run', async () => {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()

    const chrome = page.locator('[data-testid="cleanup-rule-browser.chrome-cache"]')
    const notion = page.locator('[data-testid="cleanup-rule-app.notion-cache"]')
    await chrome.waitFor()
    await notion.waitFor()
    assert.match(await page.locator('[data-rule="browser.chrome-cache"]').innerText(), /300 KB|307 KB/)
    assert.match(await page.locator('[data-rule="app.notion-cache"]').innerText(), /200 KB|205 KB/)
    // Only the two rules are cleaned: whatever else the scan offers is left unchosen.
    for (const box of await page.locator('input[data-testid^="cleanup-rule-"]').all()) {
      const id = (await box.getAttribute('data-testid')).slice('cleanup-rule-'.length)
      const wanted = id === 'browser.chrome-cache' || id === 'app.notion-cache'
      if ((await box.isChecked()) !== wanted && (await box.isEnabled())) await box.setChecked(wanted)
    }
    assert.equal(await chrome.isChecked(), true)
    assert.equal(await notion.isChecked(), true)

    // The locations read as the machine's paths; the second profile's script cache is kept back.
    await page.locator('[data-testid="cleanup-locations-browser.chrome-cache"]').click()
    const locations = page.locator('[data-rule="browser.chrome-cache"] .qm-cleanup-location-path')
    await locations.first().waitFor()
    assert.deepEqual((await locations.allInnerTexts()).sort(), [
      `${beta}\\Default\\Cache\\Cache_Data`,
      `${beta}\\Profile 2\\Code Cache\\js`,
    ])
    await page
      .locator('[data-rule="browser.chrome-cache"] .qm-cleanup-locations label', { hasText: 'Profile 2' })
      .locator('input[type="checkbox"]')
      .uncheck()
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-windows-results.png') })

    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    const listed = await confirm.locator('[data-testid="cleanup-confirm-list"] li').allInnerTexts()
    assert.equal(listed.length, 2, listed.join('\n'))
    await confirm.getByRole('button', { name: 'Start cleanup' }).click()

    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    assert.match(await result.innerText(), /Cleanup complete/)
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-windows-complete.png') })
    for (const [path] of files.filter(([path]) => /Default\\Cache|Notion\\(Cache|GPUCache)/.test(path))) {
      assert.equal(existsSync(onDisk(path)), false, path)
    }
    for (const [path] of files.filter(([path]) => /Profile 2|Bookmarks|Local Storage/.test(path))) {
      assert.equal(existsSync(onDisk(path)), true, path)
    }

    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('[data-testid="history-list"]').waitFor()
    const record = page.locator('.qm-history-record[data-category="deepCleanup"]')
    await record.first().waitFor()
    await record.first().click()
    const details = page.locator('[data-testid="history-details"]')
    await details.waitFor()
    assert.match(await details.innerText(), /chrome/i)
    assert.match(await details.innerText(), /notion/i)
    await settled(page)
    await page.screenshot({ path: join(output, 'cleanup-windows-history.png') })
    assert.deepEqual(pageErrors, [])
  })
})
