// What the privacy tests share: the browser databases they place in a profile, built from the SQL
// scripts beside them, and the rows of the privacy view.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const fixtures = join(import.meta.dirname, 'fixtures', 'privacy')

/** The bytes of the database the script builds. */
export function privacyDatabase(script) {
  const folder = mkdtempSync(join(tmpdir(), 'quillmere-privacy-db-'))
  const file = join(folder, 'db.sqlite')
  execFileSync('sqlite3', [file], { input: readFileSync(join(fixtures, script)) })
  const bytes = readFileSync(file)
  rmSync(folder, { recursive: true, force: true })
  return bytes
}

/** A source's card and one of its items on the page the suite holds (asked for when used). */
export function privacyRows(currentPage) {
  const source = (id) => currentPage().locator(`.qm-privacy-source[data-source="${id}"]`)
  const item = (id, kind) => source(id).locator(`.qm-privacy-item[data-kind="${kind}"]`)
  return { source, item }
}
