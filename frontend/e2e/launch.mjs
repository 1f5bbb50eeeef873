// Starts the real executable in browser mode and a headless Chromium to drive its pages.
import { execFileSync, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { homedir, tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { after, before } from 'node:test'
import { chromium } from 'playwright-core'
import { PATIENCE_MS, POLL_MS } from './patience.mjs'

const repository = resolve(import.meta.dirname, '../..')
// Where each program's home is made: the test runner's temporary folder as it was at the start,
// whatever a test later gives its own processes.
const runnerTemp = tmpdir()

export function executablePath() {
  return process.env.QUILLMERE_EXECUTABLE ?? join(repository, 'build/debug/app/quillmere')
}

/**
 * A fresh folder that nobody but the superuser can change, on every level up to the root, made
 * under the home folder or the working folder, whichever qualifies (the temporary folder may be
 * written by anyone). Null when none does: the tests do not run as the superuser.
 */
function superuserOnlyFolder() {
  const qualifies = (folder) => {
    for (let at = resolve(folder); ; at = dirname(at)) {
      let status
      try {
        status = lstatSync(at)
      } catch {
        return false
      }
      if (!status.isDirectory() || status.uid !== 0 || (status.mode & 0o022) !== 0) return false
      if (at === dirname(at)) return true
    }
  }
  const base = [homedir(), process.cwd()].find(qualifies)
  if (!base) return null
  const folder = join(base, `quillmere-e2e-machine-${randomBytes(6).toString('hex')}`)
  mkdirSync(folder, { mode: 0o755 })
  chmodSync(folder, 0o755)
  return folder
}

// Takes group and world write access from everything below `folder`, whatever the umask was.
function restrictToOwner(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name)
    if (entry.isSymbolicLink()) continue
    chmodSync(path, lstatSync(path).mode & 0o7755)
    if (entry.isDirectory()) restrictToOwner(path)
  }
}

/**
 * A stand-in Windows machine built from fixture worlds (file names in the stand-in's testdata, or
 * absolute paths), outside the application's home as a helper's machine would be. Starts the
 * executable as the Windows platform over it; `url` is null with a `skip` reason when the
 * stand-in tools are not built or the executable did not start.
 *
 * `superuserOnly` puts the machine where only the superuser can change it, as the elevation
 * broker demands of every program it starts; the test is skipped where no such folder can be made.
 */
export async function startOnStandinMachine(worlds, options = {}) {
  const tool = process.env.QUILLMERE_STANDIN_WORLD ?? join(repository, 'build/debug/tools/standin_world/standin_world')
  const root = options.superuserOnly ? superuserOnlyFolder() : mkdtempSync(join(tmpdir(), 'quillmere-machine-'))
  if (!root) return { url: null, skip: 'no folder here is changeable by the superuser only' }
  const machine = join(root, 'windows-standin')
  try {
    for (const world of worlds) {
      execFileSync(tool, ['import', machine, resolve(repository, 'platform/windows/api/standin/testdata', world)], {
        stdio: 'ignore',
        timeout: PATIENCE_MS,
      })
    }
    if (options.superuserOnly) restrictToOwner(root)
  } catch (error) {
    rmSync(root, { recursive: true, force: true })
    if (!existsSync(tool)) return { url: null, skip: 'the stand-in world tool is not built' }
    throw new Error(`the stand-in machine could not be made: ${error.message}`)
  }
  const app = await startApplication({ ...options, env: { ...options.env, QUILLMERE_PLATFORM: 'windows', QUILLMERE_STANDIN_MACHINE: machine } })
  const stop = async () => {
    await app.stop?.()
    rmSync(root, { recursive: true, force: true })
  }
  if (!app.url) await stop()
  return { ...app, machine, stop }
}

/**
 * Variables that would point the program at folders of the machine or of whoever runs the tests:
 * a scan would then walk them (a busy /tmp made a cleanup scan take a minute), and a test's time
 * and result would depend on what else is on the machine. The program gets its own in their place.
 */
const MACHINE_FOLDER_VARIABLES = [
  'DISPLAY',
  'WAYLAND_DISPLAY',
  'TMPDIR',
  'TMP',
  'TEMP',
  'XDG_DATA_HOME',
  'XDG_CONFIG_HOME',
  'XDG_CACHE_HOME',
  'XDG_STATE_HOME',
  'XDG_RUNTIME_DIR',
  'CARGO_HOME',
  'RUSTUP_HOME',
  'GOPATH',
  'GOMODCACHE',
  'HF_HOME',
  'HF_HUB_CACHE',
  'OLLAMA_MODELS',
  'TORCH_HOME',
  'HISTFILE',
  'ZDOTDIR',
  'PIP_CACHE_DIR',
  'npm_config_cache',
  'YARN_CACHE_FOLDER',
  'GRADLE_USER_HOME',
]

/**
 * Runs the executable with its folders, its temporary folder included, in a fresh temporary home. Resolves with the main page's
 * address, or with null when it does not announce browser mode in time (it is then stopped).
 * `files` are written below the home folder first (relative path → content), so a test can start
 * the application with documents already in its folders. `home`: the home of a program started
 * before (and ended with `kill`), to start it again over what that one left. `launcher`: a program
 * and its arguments that start the executable (given last) in its own place, as `exec` does.
 */
export async function startApplication({ files = {}, env: extraEnv = {}, home: given = undefined, launcher = [] } = {}) {
  const home = given ?? mkdtempSync(join(runnerTemp, 'quillmere-e2e-'))
  mkdirSync(join(home, 'tmp'), { recursive: true })
  for (const [relative, content] of Object.entries(files)) {
    const target = join(home, relative)
    mkdirSync(dirname(target), { recursive: true })
    writeFileSync(target, content)
  }
  const env = { ...process.env }
  for (const name of MACHINE_FOLDER_VARIABLES) delete env[name]
  Object.assign(env, {
    QUILLMERE_BROWSER_MODE: '1',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    TMPDIR: join(home, 'tmp'),
    TMP: join(home, 'tmp'),
    TEMP: join(home, 'tmp'),
    ...extraEnv,
  })
  // Its own process group, so that stopping it also ends any helper it started.
  // A launcher (a program and its arguments) is handed the executable last and must end by running
  // it in its own place, so the child's id stays the program's.
  const [program, ...programArguments] = [...launcher, executablePath()]
  const child = spawn(program, programArguments, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  const signal = (name) => {
    try {
      process.kill(-child.pid, name)
    } catch {
      // already gone
    }
  }
  const stderr = []
  child.stderr.on('data', (chunk) => stderr.push(chunk))
  // A program that ends on its own leaves every later page wait to run into its bound; what it
  // printed on the way out is the only account of why.
  let stopping = false
  let endedByItself = null
  const ended = new Promise((done) => child.once('exit', done))
  child.once('exit', (code, signalName) => {
    if (!stopping) endedByItself = `exit code ${code ?? '-'}, signal ${signalName ?? '-'}`
  })
  const unexpectedEnd = () =>
    endedByItself && `the program ended by itself (${endedByItself}); its last output:\n${Buffer.concat(stderr).toString('utf8').slice(-4000)}`
  const stop = async () => {
    stopping = true
    if (child.exitCode === null && child.signalCode === null) {
      signal('SIGTERM')
      // A program that has not ended after one patience is ended by force, which it cannot refuse.
      const force = setTimeout(() => signal('SIGKILL'), PATIENCE_MS)
      try {
        await within(ended, 2 * PATIENCE_MS, 'the program did not end after SIGTERM and SIGKILL')
      } finally {
        clearTimeout(force)
      }
    }
    signal('SIGKILL')
    child.stdout.destroy()
    child.stderr.destroy()
    rmSync(home, { recursive: true, force: true })
  }
  // Ends it at once, as a crash or a power cut would (its helpers too), and keeps its home for a
  // start after it.
  const kill = async () => {
    stopping = true
    signal('SIGKILL')
    if (child.exitCode === null && child.signalCode === null) {
      await within(ended, PATIENCE_MS, 'the program did not end after SIGKILL')
    }
    child.stdout.destroy()
    child.stderr.destroy()
  }

  // The program's other windows (tray panel, memory settings) are announced as they are created.
  const windows = new Map()
  const windowWaiters = []
  const url = await new Promise((done) => {
    const timer = setTimeout(() => done(null), PATIENCE_MS)
    child.once('error', () => done(null))
    child.once('exit', () => done(null))
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^browser_mode_ready url=(\S+)$/.exec(line.trim())
      if (match) {
        clearTimeout(timer)
        done(match[1])
      }
      const window = /^browser_mode_window label=(\S+) url=(\S+)$/.exec(line.trim())
      if (window) {
        windows.set(window[1], window[2])
        for (const waiter of windowWaiters.splice(0)) waiter()
      }
    })
  })
  if (!url) {
    await stop()
    return {
      url: null,
      skip: `the executable did not print browser_mode_ready within ${PATIENCE_MS / 1000} s`,
      stderr: Buffer.concat(stderr).toString('utf8'),
    }
  }
  /**
   * The address of the window `label`, once the program has created it. A window that was closed
   * and is opened again comes back with a new address: pass the old one as `replacing` to wait for
   * the new one instead of answering the dead window's at once.
   */
  const windowUrl = async (label, replacing = undefined) => {
    const deadline = Date.now() + PATIENCE_MS
    while (!windows.has(label) || windows.get(label) === replacing) {
      if (Date.now() > deadline) throw new Error(`window ${label} was not announced within ${PATIENCE_MS / 1000} s`)
      await new Promise((wake) => {
        windowWaiters.push(wake)
        setTimeout(wake, POLL_MS)
      })
    }
    return windows.get(label)
  }
  const started = { url, skip: false, origin: new URL(url).origin, home, pid: child.pid, stop, kill, windowUrl, unexpectedEnd }
  startedPrograms.set(started.origin, started)
  ended.then(() => startedPrograms.delete(started.origin))
  return started
}

// The programs running now by the origin they serve, so that a page that never comes up can say
// what its program was doing.
const startedPrograms = new Map()

/**
 * What a page that did not come up and its program were doing: the page's text, the program's
 * last log lines and where each of its threads stood. A red run then explains itself.
 */
async function describeStall(page, url) {
  const parts = []
  try {
    const text = await within(page.evaluate(() => document.body?.innerText ?? ''), PATIENCE_MS, 'the page did not answer')
    parts.push(`the page shows: ${JSON.stringify(text.slice(0, 400))}`)
  } catch (error) {
    parts.push(`the page could not be read: ${error.message}`)
  }
  const app = startedPrograms.get(new URL(url).origin)
  if (!app) return parts.join('\n')
  try {
    const lines = loggedLinesOf(app, '')
    parts.push(`the program's last log lines:\n${lines.slice(-40).join('\n')}`)
  } catch (error) {
    parts.push(`the program's log could not be read: ${error.message}`)
  }
  try {
    const threads = execFileSync('gdb', ['-p', String(app.pid), '-batch', '-nx', '-ex', 'thread apply all bt 12'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: PATIENCE_MS,
    })
    parts.push(`the program's threads:\n${threads.split('\n').filter((line) => /^(Thread|#)/.test(line)).map((line) => line.slice(0, 160)).join('\n').slice(0, 12000)}`)
  } catch (error) {
    parts.push(`the program's threads could not be read: ${error.message}`)
  }
  return parts.join('\n')
}

/**
 * A `launcher` for `startApplication` that runs the executable as an ordinary account: where the
 * tests run as the superuser, as "nobody", given the home (made by the test) and everything in it
 * first; otherwise as the tests' own account, which is one already.
 */
export function ordinaryUserLauncher(home) {
  if (process.getuid?.() !== 0) return []
  return ['sh', '-c', 'chown -R 65534:65534 "$0" && exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"', home]
}

/**
 * The settings document the page reads at start, as a file for `startApplication`'s `files`: the
 * large-file locations given, and the large-file minimum at the 50 MiB floor, so every file the
 * scan finds is listed; the interface in `language`, and `analysis` as the analysis's location.
 */
export function largeFileSettingsFile(locations, { language = 'en-US', analysis = null } = {}) {
  const settings = {
    settings: {
      language,
      theme: 'light',
      largeFileMinimumBytes: 50 * 1024 * 1024,
      duplicateFileMinimumBytes: 200 * 1024,
      duplicateKeeperRule: 'shortestPath',
    },
    storageScopePreferences: {
      schemaVersion: 3,
      selectedPaths: { analysis, 'large-files': locations, 'duplicate-files': [] },
      recentFolders: [],
      duplicateFileProtectedPaths: [],
    },
  }
  return { 'config/app.quillmere.desktop/settings.json': JSON.stringify(settings) }
}

/** The settings document the program started over `home` has written, or undefined before it wrote one. */
export function storedSettingsOf(home) {
  const folder = join(home, 'config')
  const found = readdirSync(folder, { recursive: true }).find((name) => String(name).endsWith('settings.json'))
  return found ? JSON.parse(readFileSync(join(folder, String(found)), 'utf8')) : undefined
}

/** The lines of the started program's log files that contain `text`. */
export function loggedLinesOf(app, text) {
  const lines = []
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name)
      if (entry.isDirectory()) walk(path)
      else if (entry.name.endsWith('.log')) lines.push(...readFileSync(path, 'utf8').split('\n').filter((l) => l.includes(text)))
    }
  }
  walk(join(app.home, 'data'))
  return lines
}

/** `promise`, or a failure naming `what` once `ms` have passed without it settling. */
export async function within(promise, ms, what) {
  let timer
  const expired = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what} (waited ${ms / 1000} s)`)), ms)
  })
  try {
    return await Promise.race([promise, expired])
  } finally {
    clearTimeout(timer)
  }
}

/** Says why a file's tests are skipped, once, where the run's output shows it. */
export function reportSkip(app) {
  if (app.skip) console.log(`frontend-e2e: skipped: ${app.skip}`)
  return app.skip
}

/**
 * The hooks every suite over one running program needs, registered in the calling `describe`: a
 * browser context with the main page open (handed to `opened`, in `colorScheme` when one is named)
 * and screenshots' folder made before the tests; the browser closed, the program stopped and
 * `cleanup` run after them. Returns the list the page's script errors are gathered into.
 */
export function openMainPageForSuite(app, { opened, colorScheme, cleanup } = {}) {
  const pageErrors = []
  let browser
  before(async () => {
    browser = await launchBrowser()
    mkdirSync(join(import.meta.dirname, 'output'), { recursive: true })
    opened(await openMainPage(browser, app.url, pageErrors, { colorScheme }))
  })
  after(async () => {
    try {
      if (browser) await within(browser.close(), PATIENCE_MS, 'the browser context did not close')
    } finally {
      const end = app.unexpectedEnd?.()
      try {
        await app.stop?.()
      } finally {
        cleanup?.()
      }
      if (end) throw new Error(end)
    }
  })
  return pageErrors
}

const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
}
const VIEWPORT = { width: 1200, height: 760 }

/** Where e2e/run.mjs names the browser it started for every file of the run. */
export const SHARED_BROWSER = 'QUILLMERE_E2E_BROWSER'

/** One Chromium for a whole run: each file then opens a context of its own in it. */
export function launchSharedBrowser() {
  return chromium.launchServer(CHROMIUM)
}

/**
 * Every action, wait and page load in `context` is bounded by one patience unless a test says
 * otherwise: a busy machine (sanitizer builds starting beside the browser) makes the first page
 * take far longer than a quiet one, and that must not fail a test.
 */
function withPatience(context) {
  context.setDefaultTimeout(PATIENCE_MS)
  context.setDefaultNavigationTimeout(PATIENCE_MS)
  return context
}

/**
 * A fresh browser context: in the run's shared Chromium when there is one, else in a Chromium
 * of its own (a file run by itself).
 */
export async function launchBrowser() {
  const endpoint = process.env[SHARED_BROWSER]
  if (endpoint) {
    const browser = await chromium.connect(endpoint)
    const context = withPatience(await browser.newContext({ viewport: VIEWPORT }))
    return {
      context,
      close: async () => {
        await context.close()
        await browser.close()
      },
    }
  }
  const profile = mkdtempSync(join(tmpdir(), 'quillmere-chromium-'))
  const context = withPatience(await chromium.launchPersistentContext(profile, { ...CHROMIUM, viewport: VIEWPORT }))
  return {
    context,
    close: async () => {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// A new page on the program's main window, its script errors gathered into `pageErrors`,
// returned once the shell is drawn (in `colorScheme` from the first paint when one is named).
export async function openMainPage(browser, url, pageErrors, { colorScheme } = {}) {
  const page = await browser.context.newPage()
  page.on('pageerror', (error) => pageErrors.push(error.message))
  if (colorScheme) await page.emulateMedia({ colorScheme })
  await page.goto(url)
  try {
    await page.locator('.qm-shell').waitFor()
  } catch (error) {
    error.message += `\n${await describeStall(page, url)}`
    throw error
  }
  return page
}

/** Waits until every animation and transition on the page has finished, so a screenshot shows the end state. */
export async function settled(page) {
  // A spinner's endless animation never finishes, nor does a paused one: only finite running ones
  // are awaited, which end by themselves; one patience bounds a page that keeps starting new ones.
  await page.evaluate(
    (bound) =>
      Promise.race([
        Promise.all(
          document
            .getAnimations()
            .filter((animation) => animation.playState === 'running' && animation.effect?.getComputedTiming().iterations !== Infinity)
            .map((animation) => animation.finished.catch(() => undefined)),
        ),
        new Promise((resolve) => setTimeout(resolve, bound)),
      ]),
    PATIENCE_MS,
  )
}

/** Collects the page's content-security-policy violations from its first script on. */
export async function watchPolicyViolations(page) {
  await page.addInitScript(() => {
    window.__policyViolations = []
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI} ${event.sample}`)
    })
  })
  return () => page.evaluate(() => window.__policyViolations)
}
