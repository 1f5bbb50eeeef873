// Runs the e2e files (all of them, or those named) with one headless Chromium shared by every
// file: starting a browser per file cost more than most of the tests.
import { spawn } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { SHARED_BROWSER, launchSharedBrowser } from './launch.mjs'
import { FILE_MS } from './patience.mjs'

const named = process.argv.slice(2)
const files = named.length
  ? named
  : readdirSync(import.meta.dirname)
      .filter((name) => name.endsWith('.e2e.test.mjs'))
      .sort()
      .map((name) => join(import.meta.dirname, name))

const browser = await launchSharedBrowser()
let status = 1
try {
  status = await new Promise((done) => {
    // A file that hangs fails on its own bound instead of stalling the run, and a handle left open
    // after a file's tests have finished cannot keep it running either.
    const bounds = [`--test-timeout=${FILE_MS}`, '--test-force-exit']
    const child = spawn(process.execPath, ['--test', '--test-reporter=spec', ...bounds, ...files], {
      env: { ...process.env, [SHARED_BROWSER]: browser.wsEndpoint() },
      stdio: 'inherit',
    })
    child.once('error', () => done(1))
    child.once('exit', (code) => done(code ?? 1))
  })
} finally {
  await browser.close()
}
process.exit(status)
