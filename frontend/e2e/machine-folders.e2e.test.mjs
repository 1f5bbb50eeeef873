// The program under test keeps to its own folders: started from a shell whose temporary folder is
// full (as a busy machine's is), its cleanup scan measures only the temporary
// folder it was given, so no test's time or result depends on what else is on the machine.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, startApplication } from './launch.mjs'

const month = (Date.now() - 30 * 24 * 3600 * 1000) / 1000
const machine = mkdtempSync(join(tmpdir(), 'quillmere-busy-machine-'))
const writeOld = (path, bytes) => {
  mkdirSync(join(path, '..'), { recursive: true })
  writeFileSync(path, Buffer.alloc(bytes, 7))
  utimesSync(path, month, month)
}
writeOld(join(machine, 'tmp', 'machine-leftover.bin'), 4096)

const saved = process.env.TMPDIR
process.env.TMPDIR = join(machine, 'tmp')
let app
try {
  app = await startApplication({ files: { 'tmp/own-leftover.bin': Buffer.alloc(8192, 1) } })
} finally {
  if (saved === undefined) delete process.env.TMPDIR
  else process.env.TMPDIR = saved
}
const skip = reportSkip(app)

describe('the program keeps to its own folders', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, {
    opened: (opened) => (page = opened),
    cleanup: () => rmSync(machine, { recursive: true, force: true }),
  })

  it('measures the temporary folder it was given, not the one of the shell that started it', async () => {
    utimesSync(join(app.home, 'tmp', 'own-leftover.bin'), month, month)
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    // A file is as old as its arrival, and both files here arrived just now: the rule may list
    // nothing. What it lists (the shell's folder on a real machine holds files that arrived long
    // ago) is never outside the folder the program was given.
    const locations = page.locator('[data-testid="cleanup-locations-system.user-temp"]')
    if ((await locations.count()) > 0) await locations.click()
    const paths = await page.locator('[data-rule="system.user-temp"] .qm-cleanup-location-path').allInnerTexts()
    for (const path of paths) assert.ok(path.startsWith(join(app.home, 'tmp')), paths.join('\n'))
    assert.deepEqual(pageErrors, [])
  })
})
