// What the deep cleanup tests that leave things alone on purpose share: an application that holds
// its cache (a copy of sleep named "gimp", run for the program's home, as the user's own
// application would be: one working for another home holds none of this home's caches), and
// another file system's stand-in mounted inside the pip cache, a bind mount where this machine
// allows one.
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

/**
 * Starts the holding application and mounts the stand-in for the program started as `app` (nothing
 * when its start was skipped). `mounted()` says whether the mount was made (without the privilege
 * to mount, the pip cache is cleaned whole); `kept` is the file the mount shows inside the cache.
 * `release()` ends the application and takes the mount away, before anything removes the home it
 * sits in; `cleanup()` removes the test's own folders after it.
 */
export function holdCacheAndMount(app) {
  const programs = mkdtempSync(join(tmpdir(), 'quillmere-programs-'))
  const gimpProgram = join(programs, 'gimp')
  copyFileSync('/bin/sleep', gimpProgram)
  const elsewhere = mkdtempSync(join(tmpdir(), 'quillmere-mounted-'))
  const kept = join(elsewhere, 'kept.whl')
  writeFileSync(kept, 'not pip’s to lose')
  const mountPoint = app.skip ? undefined : join(app.home, '.cache/pip/mirror')
  const gimp = app.skip ? undefined : spawn(gimpProgram, ['600'], { stdio: 'ignore', env: { ...process.env, HOME: app.home } })
  let mounted = false
  if (mountPoint) {
    mkdirSync(mountPoint, { recursive: true })
    try {
      execFileSync('mount', ['--bind', elsewhere, mountPoint], { stdio: 'ignore' })
      mounted = true
    } catch {
      // Without the privilege to mount, the pip cache is cleaned whole.
    }
  }
  return {
    mounted: () => mounted,
    kept,
    release: () => {
      gimp?.kill('SIGKILL')
      if (!mounted) return
      mounted = false
      execFileSync('umount', [mountPoint], { stdio: 'ignore' })
    },
    cleanup: () => {
      rmSync(programs, { recursive: true, force: true })
      rmSync(elsewhere, { recursive: true, force: true })
    },
  }
}
