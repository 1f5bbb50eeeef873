// What the tests of runs the history could not record share: another file mounted over the history
// document, which the program reads as ever but cannot replace, so every write of the history fails
// as the program makes it; and the warning the page gives after such a run.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { loggedLinesOf } from './launch.mjs'
import { until } from './views.mjs'

/**
 * Mounts an empty history, read-only, over the program's history document: the program lists it,
 * and each save, which renames a new document over the old one, is refused (a mount point is not
 * replaced), whoever the program runs as (the tests run as the superuser, whom permissions do not
 * stop). Everything else in the data folder stays writable. Answers how to undo it, or why it
 * cannot be done here.
 */
export function pinHistoryDocument(home) {
  const document = join(home, 'data/app.quillmere.desktop/history.json')
  const source = mkdtempSync(join(tmpdir(), 'quillmere-pinned-history-'))
  writeFileSync(join(source, 'history.json'), JSON.stringify({ schemaVersion: 3, records: [] }))
  mkdirSync(join(home, 'data/app.quillmere.desktop'), { recursive: true })
  writeFileSync(document, JSON.stringify({ schemaVersion: 3, records: [] }))
  try {
    execFileSync('mount', ['--bind', join(source, 'history.json'), document], { stdio: 'ignore' })
  } catch {
    rmSync(source, { recursive: true, force: true })
    return { skip: 'no file can be mounted over the history document here', release: () => {} }
  }
  let pinned = true
  const release = () => {
    if (!pinned) return
    pinned = false
    execFileSync('umount', [document], { stdio: 'ignore' })
    rmSync(source, { recursive: true, force: true })
  }
  try {
    execFileSync('mount', ['-o', 'remount,ro,bind', document], { stdio: 'ignore' })
  } catch {
    // Read-write, it is still a mount point no rename replaces.
  }
  return { skip: false, release }
}

const NOT_SAVED = {
  'en-US': 'This run could not be written to the history; what it changed stands.',
  'ja-JP': 'この実行を履歴に記録できませんでした。変更内容はそのまま残っています。',
}

/**
 * Watches for one run whose history write fails: called before the run, with the warning the
 * program logs when its area cannot save (`event`); `warned()`, after it, waits for the page's one
 * warning that the run is missing from the history, dismisses it, and for the program's log line
 * that says the write failed.
 */
export function unsavedRun(app, event) {
  const failedWrites = () => loggedLinesOf(app, event).length
  const before = failedWrites()
  return {
    warned: async (page, language) => {
      const toast = page.locator('.qm-toast.warning', { has: page.locator('.qm-toast-title', { hasText: NOT_SAVED[language] }) })
      await toast.first().waitFor()
      assert.equal(await toast.count(), 1)
      await toast.locator('.qm-toast-close').click()
      await toast.waitFor({ state: 'detached' })
      await until(() => failedWrites() > before, `the log does not say ${event}`)
    },
  }
}

/** The history view, once it has read the history: the runs above left no record in it. */
export async function expectNoRecords(page) {
  await page.locator('button.qm-nav-row[data-view="history"]').click()
  await page.locator('.qm-view[data-view="history"] .qm-history-actions button:not([disabled])').first().waitFor()
  assert.equal(await page.locator('.qm-history-record').count(), 0)
}
