// Runs the e2e files (all of them, or those named) with one headless Chromium shared by every
// file: starting a browser per file cost more than most of the tests.
import { spawn } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { availableParallelism } from 'node:os'
import { basename, join } from 'node:path'
import { SHARED_BROWSER, launchSharedBrowser } from './launch.mjs'
import { FILE_MS } from './patience.mjs'

// About how long each file runs in a whole test run (seconds, read off the run's report). The
// runner runs a few files side by side and starts them in the order given: the longest go first,
// so that none of them starts when the rest are nearly done and ends the run alone. A file not
// listed here counts as the longest, since nothing says it is short. The figures only order the
// files; a file that takes longer than its figure still runs to its end.
const SECONDS = {
  'languages.e2e.test.mjs': 105,
  'languages-zh-tw-ja.e2e.test.mjs': 105,
  'languages-ko.e2e.test.mjs': 60,
  'browser-tabs.e2e.test.mjs': 131,
  'privacy.e2e.test.mjs': 120,
  'application-uninstall.e2e.test.mjs': 112,
  'privacy-windows.e2e.test.mjs': 105,
  'application-uninstall-close.e2e.test.mjs': 95,
  'application-uninstall-close-progress.e2e.test.mjs': 36,
  'duplicates.e2e.test.mjs': 88,
  'duplicates-home.e2e.test.mjs': 30,
  'application-uninstall-run.e2e.test.mjs': 86,
  'pages.e2e.test.mjs': 82,
  'settings-texts.e2e.test.mjs': 76,
  'startup.e2e.test.mjs': 76,
  'privacy-review.e2e.test.mjs': 74,
  'stopped-run-history.e2e.test.mjs': 67,
  'cleanup-leftovers.e2e.test.mjs': 66,
  'cleanup-reasons.e2e.test.mjs': 61,
  'views-beside-assistant.e2e.test.mjs': 75,
  'assistant.e2e.test.mjs': 70,
  'analysis-delete.e2e.test.mjs': 54,
  'system-maintenance.e2e.test.mjs': 48,
  'tray-panel.e2e.test.mjs': 47,
  'storage-history.e2e.test.mjs': 46,
  'cleanup-firefox.e2e.test.mjs': 45,
  'cleanup-refusals.e2e.test.mjs': 43,
  'cleanup.e2e.test.mjs': 42,
  'history-unsaved-windows.e2e.test.mjs': 39,
  'run-counts.e2e.test.mjs': 37,
  'history-unsaved.e2e.test.mjs': 33,
  'file-layout-windows.e2e.test.mjs': 50,
  'system-optimization.e2e.test.mjs': 37,
  'analysis-unlisted.e2e.test.mjs': 36,
  'cleanup-models.e2e.test.mjs': 36,
  'analysis-counts.e2e.test.mjs': 40,
  'project-tracked-build.e2e.test.mjs': 35,
  'stopped-uninstall-history.e2e.test.mjs': 33,
  'nested-dialogs.e2e.test.mjs': 31,
  'scan-locations.e2e.test.mjs': 31,
  'cleanup-windows.e2e.test.mjs': 26,
  'cleanup-windows-links.e2e.test.mjs': 41,
  'large-files.e2e.test.mjs': 25,
  'large-files-home.e2e.test.mjs': 22,
  'large-files-kinds.e2e.test.mjs': 20,
  'page-texts.e2e.test.mjs': 20,
  'keyboard-focus-windows.e2e.test.mjs': 30,
  'keyboard-focus.e2e.test.mjs': 50,
  'updates-feedback.e2e.test.mjs': 24,
  'cleanup-folder-browser.e2e.test.mjs': 19,
  'typed-folders.e2e.test.mjs': 25,
  'machine-folders.e2e.test.mjs': 19,
  'file-icons.e2e.test.mjs': 18,
}
const seconds = (name) => SECONDS[name] ?? Infinity

const named = process.argv.slice(2)
const files = named.length
  ? named
  : readdirSync(import.meta.dirname)
      .filter((name) => name.endsWith('.e2e.test.mjs'))
      .sort((a, b) => seconds(b) - seconds(a) || a.localeCompare(b))
      .map((name) => join(import.meta.dirname, name))

// As many files at once as the runner of node's own would run; each in a runner of its own, so
// that they start in the order above (node's runner sorts the files it is given by name).
const atOnce = Math.max(1, availableParallelism() - 1)

// A file and the files it never runs beside. The stand-in Firefoxes of the first are, to the
// program of the others (no Firefox installed, so a Firefox is known by its name), a Firefox of
// this user that names no profile, which holds back every Firefox profile's traces, as a real
// one must. The others may run beside each other.
const APART = {
  'cleanup-firefox.e2e.test.mjs': ['privacy.e2e.test.mjs', 'privacy-review.e2e.test.mjs', 'history-unsaved.e2e.test.mjs'],
}
const apart = (a, b) => (APART[a] ?? []).includes(b) || (APART[b] ?? []).includes(a)

const browser = await launchSharedBrowser()
const failed = []
// What a failing file said about its failures, printed again after the last file: a run prints
// the reports of files in the order they end, so that of an early failure would be far above
// the run's end, where a reader (or a log cut to its tail) looks first.
const failures = []
try {
  const waiting = [...files]
  const running = new Set()
  // Wakes the lanes waiting for a file to end, so that one kept apart may start.
  let ended = () => {}
  let anEnd = new Promise((wake) => (ended = wake))
  const lane = async () => {
    while (waiting.length > 0) {
      // The first waiting file in the order above that none of the running ones is kept apart from.
      const at = waiting.findIndex((file) => ![...running].some((other) => apart(basename(file), basename(other))))
      if (at < 0) {
        await anEnd
        continue
      }
      const [file] = waiting.splice(at, 1)
      running.add(file)
      const { code, report } = await runFile(file)
      running.delete(file)
      ended()
      anEnd = new Promise((wake) => (ended = wake))
      if (code !== 0) {
        failed.push(basename(file))
        failures.push(failureSummary(basename(file), report))
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(atOnce, files.length) }, lane))
} finally {
  await browser.close()
}
for (const summary of failures) process.stdout.write(summary)
console.log(`e2e: ${files.length - failed.length} of ${files.length} files passed${failed.length ? `; failed: ${failed.join(', ')}` : ''}`)
process.exit(failed.length ? 1 : 0)

/**
 * Runs one file and prints its report whole once it has ended, so that the lines of files run
 * side by side never mix. Resolves to its exit status and its report.
 */
function runFile(file) {
  return new Promise((done) => {
    // A file that hangs fails on its own bound instead of stalling the run, and a handle left open
    // after a file's tests have finished cannot keep it running either.
    const bounds = [`--test-timeout=${FILE_MS}`, '--test-force-exit']
    const child = spawn(process.execPath, ['--test', '--test-reporter=spec', ...bounds, file], {
      env: { ...process.env, [SHARED_BROWSER]: browser.wsEndpoint() },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    const report = []
    child.stdout.on('data', (chunk) => report.push(chunk))
    child.stderr.on('data', (chunk) => report.push(chunk))
    let ended = false
    const end = (code) => {
      if (ended) return
      ended = true
      const whole = Buffer.concat(report)
      process.stdout.write(whole)
      done({ code, report: whole.toString('utf8') })
    }
    child.once('error', (error) => {
      report.push(Buffer.from(`e2e: ${basename(file)} did not start: ${error.message}\n`))
      end(1)
    })
    // 'close', not 'exit': the report is whole only once both pipes have ended.
    child.once('close', (code) => end(code ?? 1))
  })
}

/**
 * The failures section of a file's report (node's test runner lists them under "failing tests",
 * with each failure's message and place), or its last lines when it has none (a file that did not start or
 * ended early), bounded so that a runaway report cannot flood the run's end.
 */
function failureSummary(name, report) {
  const lines = report.split('\n')
  const start = lines.findIndex((line) => /^\s*\u2716 failing tests:/.test(line))
  const kept = start >= 0 ? lines.slice(start) : lines.slice(-40)
  const bounded = kept.length > 200 ? [...kept.slice(0, 200), `... ${kept.length - 200} more lines`] : kept
  return `== e2e: what ${name} said of its failures\n${bounded.join('\n')}\n`
}
