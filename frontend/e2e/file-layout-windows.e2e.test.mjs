// The whole-volume reading of a drive root over the stand-in Windows machine: drive D: is a folder
// generated here, whose file layout the analysis and the large-file scan read in one pass. Then
// the volume is made to refuse that reading, and both walk the same folder instead, with the same
// totals and the same files. The drive is also chosen as Windows names it (D:\, d:), and the
// analysis shows it so, in English and in Traditional Chinese: D:\ and its folders, never the
// host folder that holds the drive's files.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { largeFileSettingsFile, loggedLinesOf, openMainPageForSuite, reportSkip, startOnStandinMachine } from './launch.mjs'
import { chooseLanguage, until } from './views.mjs'
import { PATIENCE_MS } from './patience.mjs'

const MiB = 1024 * 1024
const worldTool = process.env.QUILLMERE_STANDIN_WORLD ?? join(import.meta.dirname, '../../build/debug/tools/standin_world/standin_world')

/** Folders of several depths, a hard link, and two files above the large-file floor. */
function generateDrive() {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'quillmere-drive-d-')))
  const files = { 'Users/ana/notes.txt': 1200, 'Users/ana/Documents/report.doc': 250_000, 'Program Files/Tool/tool.exe': 900_000, 'top.log': 77 }
  for (const [relative, bytes] of Object.entries(files)) {
    mkdirSync(join(root, relative, '..'), { recursive: true })
    writeFileSync(join(root, relative), Buffer.alloc(bytes, 1))
  }
  mkdirSync(join(root, 'Media', 'Films'), { recursive: true })
  execFileSync('fallocate', ['-l', String(70 * MiB), join(root, 'Media', 'Films', 'holiday.mkv')])
  execFileSync('fallocate', ['-l', String(55 * MiB), join(root, 'Media', 'backup.img')])
  execFileSync('ln', [join(root, 'Users/ana/notes.txt'), join(root, 'Users/notes-link.txt')])
  return root
}

const drive = generateDrive()
const worlds = mkdtempSync(join(tmpdir(), 'quillmere-drive-worlds-'))
const driveWorld = join(worlds, 'drive.json')
writeFileSync(driveWorld, JSON.stringify({ drives: { 'D:': drive } }))
const refusalWorld = join(worlds, 'refusal.json')
// ERROR_INVALID_FUNCTION: what a volume whose file system keeps no such layout answers.
writeFileSync(refusalWorld, JSON.stringify({ volumeFaults: [{ drive: 'D:', operation: 'queryFileLayout', code: 1 }] }))

const app = await startOnStandinMachine([driveWorld], { files: largeFileSettingsFile([drive]) })
const skip = reportSkip(app)

describe('the file layout of a stand-in drive in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => {
      rmSync(drive, { recursive: true, force: true })
      rmSync(worlds, { recursive: true, force: true })
    },
  })

  const logged = (text) => loggedLinesOf(app, text)
  async function untilLogged(text, count) {
    await until(() => logged(text).length >= count, `${text} was not logged ${count} times`)
    return logged(text)
  }

  /** What the page shows of the analysed drive: the total, the counts and every row of the list. */
  async function shownAnalysis() {
    const summary = page.locator('[data-testid="analysis-summary"]')
    const stats = await summary.locator('.qm-result-stats > div').allInnerTexts()
    await page.getByRole('radio', { name: 'List' }).click()
    // A row without its last column: a folder's time is when it was measured.
    const rows = (await page.locator('[data-testid="analysis-list"] [role="row"]').allInnerTexts()).map((row) =>
      row.split('\n').slice(0, -1).join('\n'),
    )
    await page.getByRole('radio', { name: 'Treemap' }).click()
    return {
      size: await summary.locator('.qm-result-total-size').innerText(),
      // The time of the scan differs between two scans.
      stats: stats.filter((stat) => !stat.startsWith('Analyzed')),
      rows,
    }
  }

  /** The root the analysis shows, once it shows `root`. */
  const shownRoot = (root) => page.locator(`[data-testid="analysis-summary"] .qm-result-total-text[title="${root.replaceAll('\\', '\\\\')}"]`)

  async function analyseDrive(finishedCount) {
    await page.locator('button.qm-nav-row[data-view="analysis"]').click()
    // The shown root typed again is analysed again, not answered from what the first analysis kept.
    await page.locator('[data-testid="analysis-path"]').fill('D:\\')
    await page.locator('[data-testid="analyze"]').click()
    await untilLogged('analysis_scan_finished', finishedCount)
    await shownRoot('D:\\').waitFor()
    await page.locator('[data-testid="analyze"]:not([disabled])').waitFor()
    return shownAnalysis()
  }

  async function scanLargeFiles(finishedCount) {
    await page.locator('button.qm-nav-row[data-view="large-files"]').click()
    await page.locator('.qm-scan-location', { hasText: drive }).waitFor()
    await page.locator('[data-testid="large-scan"]').click()
    await untilLogged('large_file_scan_finished', finishedCount)
    await page.locator('[data-testid="large-files-list"]').waitFor()
    return page.locator('.qm-large-file').allInnerTexts().then((all) => all.map((n) => n.trim()))
  }

  it('reads the drive root in one pass, and walks it with the same totals once the volume refuses', async () => {
    const read = await analyseDrive(1)
    const [finished] = await untilLogged('windows_file_layout_analysis_finished', 1)
    assert.match(finished, /windows_file_layout_analysis_finished candidate_size_metric=allocated pages=1 entries=\d+ directories=8 candidates=2 /)
    assert.match(logged('analysis_fast_scan_finished')[0], /strategy=windows_file_layout_allocated_aggregate_v2/)
    assert.deepEqual(logged('analysis_scan_fallback'), [])
    // Every file once per name, the hard-linked one twice.
    assert.deepEqual(read.stats, ['Items\n4', 'Files\n7'])
    assert.deepEqual(
      read.rows.map((row) => row.split('\n')[0]),
      ['Name', 'Media', 'Program Files', 'Users', 'top.log'],
    )

    execFileSync(worldTool, ['import', app.machine, refusalWorld], { stdio: 'ignore', timeout: PATIENCE_MS })
    // The shown root again: analysed anew, not answered from what the first analysis kept.
    const walked = await analyseDrive(2)
    const [fallback] = await untilLogged('windows_file_layout_analysis_fallback', 1)
    assert.match(fallback, /windows_file_layout_analysis_fallback reason=query_file_layout error=query_file_layout:1 elapsed_ms=\d+/)
    assert.match(logged('analysis_scan_fallback')[0], /reason=fast_scan_failed error=query_file_layout:1/)
    assert.equal(logged('windows_file_layout_analysis_finished').length, 1)
    assert.deepEqual(walked, read)
    assert.deepEqual(pageErrors, [])
  })

  for (const language of ['en-US', 'zh-TW']) {
    it(`takes the drive and its folders as Windows names them, and shows them so (${language})`, async () => {
      if (language !== 'en-US') await chooseLanguage(page, language)
      await page.locator('button.qm-nav-row[data-view="analysis"]').click()
      const summary = page.locator('[data-testid="analysis-summary"] .qm-result-total-text')
      // Each form of the drive between two folders of it, so every answer waited for is a new one.
      for (const [typed, root] of [
        ['D:\\Users', 'D:\\Users'],
        // The drive's host folder, typed as this host names it, is named as the machine does.
        [drive, 'D:\\'],
        ['d:\\media', 'D:\\Media'],
        ['D:', 'D:\\'],
        ['D:\\Users\\ana', 'D:\\Users\\ana'],
        ['d:\\', 'D:\\'],
        ['D:\\Users', 'D:\\Users'],
        ['D:\\', 'D:\\'],
      ]) {
        await page.locator('[data-testid="analyze"]:not([disabled])').waitFor()
        await page.locator('[data-testid="analysis-path"]').fill(typed)
        await page.locator('[data-testid="analyze"]').click()
        await shownRoot(root).waitFor()
        assert.ok((await summary.innerText()).includes(root), await summary.innerText())
        assert.equal(await page.locator('[data-testid="analysis-path"]').inputValue(), root)
      }
      // A folder opened from the drive is named on the drive too, and so is every crumb back to it.
      await page.locator('[data-testid="analysis-treemap"]').getByRole('button', { name: /^Media, / }).click()
      await shownRoot('D:\\Media').waitFor()
      assert.deepEqual(
        (await page.locator('.qm-crumb').allInnerTexts()).map((crumb) => crumb.trim()),
        ['D:\\', 'Media'],
      )
      await page.locator('.qm-crumb', { hasText: 'D:\\' }).click()
      await shownRoot('D:\\').waitFor()
      assert.ok(!(await page.locator('.qm-view[data-view="analysis"]').innerText()).includes(drive))
      assert.deepEqual(pageErrors, [])
    })
  }

  it('lists the large files of the drive root from its layout, and by listing its folders once it refuses', async () => {
    // The refusal of the test before is still in force: lift it for the first scan.
    const allowWorld = join(worlds, 'allow.json')
    writeFileSync(allowWorld, JSON.stringify({ volumeFaults: [{ drive: 'D:', operation: 'queryFileLayout', code: null }] }))
    execFileSync(worldTool, ['import', app.machine, allowWorld], { stdio: 'ignore', timeout: PATIENCE_MS })
    const read = await scanLargeFiles(1)
    assert.match((await untilLogged('windows_file_layout_scan_finished', 1))[0], /windows_file_layout_scan_finished pages=1 entries=\d+ candidates=2 /)
    assert.deepEqual(read, ['holiday.mkv', 'backup.img'])

    execFileSync(worldTool, ['import', app.machine, refusalWorld], { stdio: 'ignore', timeout: PATIENCE_MS })
    const listed = await scanLargeFiles(2)
    assert.match((await untilLogged('windows_file_layout_scan_fallback', 1))[0], /windows_file_layout_scan_fallback reason=query_file_layout error=query_file_layout:1 elapsed_ms=\d+/)
    assert.equal(logged('windows_file_layout_scan_finished').length, 1)
    assert.deepEqual(listed, read)
    assert.deepEqual(pageErrors, [])
  })
})
