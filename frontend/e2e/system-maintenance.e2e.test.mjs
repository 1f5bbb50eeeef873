// The system maintenance view over the stand-in Windows machine, in the real executable: the
// catalog, a repair that reports its steps and asks for a restart, an elevated check that offers
// no stop while it runs, a task cancelled while it waits, the jobs restored after the page reloads, and a
// finished task run again.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startOnStandinMachine } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const windowsTool =
  process.env.QUILLMERE_STANDIN_WINDOWS_TOOL ?? resolve(import.meta.dirname, '../../build/debug/platform/quillmere_standin_windows_tool')

const REPAIR = 'windows.maintenance.system-integrity'
const DISK = 'windows.maintenance.system-disk'
const DNS = 'windows.maintenance.dns-cache'

// sc and PowerShell are played by the stand-in program; the repair tool reports progress slowly
// enough to be watched, and the disk check runs until the test lets it end.
const toolsFolder = mkdtempSync(join(tmpdir(), 'quillmere-maintenance-tools-'))
const toolsWorld = join(toolsFolder, 'tools.json')
const diskGate = join(toolsFolder, 'disk-check-may-end')
writeFileSync(
  toolsWorld,
  JSON.stringify({
    tools: [
      { path: 'C:\\Windows\\System32\\sc.exe', program: windowsTool },
      { path: 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe', program: windowsTool },
      {
        path: 'C:\\Windows\\System32\\dism.exe',
        script: "#!/bin/sh\necho '[==        10.0%       ]'\nsleep 2\necho '[==========55.5%      ]'\nsleep 2\necho 'The restore operation completed successfully.'\nexit 0\n",
      },
      { path: 'C:\\Windows\\System32\\chkdsk.exe', script: `#!/bin/sh\nwhile [ ! -e '${diskGate}' ]; do sleep 0.1; done\necho "chkdsk $*"\n` },
    ],
  }),
)
const app = existsSync(windowsTool)
  ? await startOnStandinMachine(['maintenance_machine.json', toolsWorld])
  : { url: null, skip: 'the stand-in Windows tool is not built' }
const skip = reportSkip(app)

describe('system maintenance in the real executable', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })

  const task = (id) => page.locator(`.qm-sm-task[data-task="${id}"]`)
  const queued = (id) => page.locator(`.qm-sm-queue .qm-sm-job[data-task="${id}"]`)
  const result = (id) => page.locator(`.qm-sm-results .qm-sm-job[data-task="${id}"]`).first()

  it('runs and watches tasks, offers no stop once an elevated one runs, cancels a queued one, and restores them after a reload', async () => {
    await page.locator('button.qm-nav-row[data-view="system-maintenance"]').click()
    await page.locator('.qm-view[data-view="system-maintenance"]').waitFor()
    await task(REPAIR).waitFor()
    assert.equal(await page.locator('.qm-sm-task').count(), 11)
    assert.equal(await task(REPAIR).getAttribute('data-status'), 'available')
    assert.match(await task(REPAIR).innerText(), /Repair system files[\s\S]*Needs administrator/)
    assert.match(await page.locator('[data-testid="sm-summary"]').innerText(), /^11 tasks\b[\s\S]*Checked in \d+(\.\d)? s$/)
    await settled(page)
    await page.screenshot({ path: join(output, 'system-maintenance-catalog.png') })

    // The repair reports its phase and steps while it runs.
    await task(REPAIR).locator('[data-testid="sm-run"]').click()
    await queued(REPAIR).locator('[data-testid="sm-step"]').waitFor()
    assert.match(await queued(REPAIR).innerText(), /Repairing the component store · Step 1 of 2/)
    assert.equal(await task(REPAIR).locator('[data-testid="sm-run"]').isDisabled(), true)

    // The disk check runs elevated: once started it offers no stop, since an elevated recipe
    // stopped part-way can leave a service stopped. The DNS task waits behind the two elevated
    // ones and is cancelled before it starts.
    await task(DISK).locator('[data-testid="sm-run"]').click()
    await task(DNS).locator('[data-testid="sm-run"]').click()
    await queued(DNS).waitFor()
    await page.locator('[data-testid="sm-queue"]').scrollIntoViewIfNeeded()
    await settled(page)
    await page.screenshot({ path: join(output, 'system-maintenance-queue.png') })
    assert.equal(await queued(DNS).getAttribute('data-status'), 'queued')
    assert.match(await queued(DNS).innerText(), /Queued at \d{2}\/\d{2}\/\d{4} \d{2}:\d{2}/)
    await queued(DNS).getByRole('button', { name: 'Cancel queued' }).click()
    await result(DNS).waitFor()
    assert.equal(await result(DNS).getAttribute('data-outcome'), 'cancelled')
    assert.match(await result(DNS).innerText(), /Nothing was changed[\s\S]*Finished at /)

    await page.waitForFunction(
      (id) => document.querySelector(`.qm-sm-queue .qm-sm-job[data-task="${id}"]`)?.dataset.status === 'running',
      DISK,
    )
    assert.equal(await queued(DISK).locator('[data-testid="sm-cancel"]').count(), 0)
    writeFileSync(diskGate, '')
    await result(DISK).waitFor()
    assert.notEqual(await result(DISK).getAttribute('data-outcome'), 'cancelled')

    // The repair ends asking for a restart (its file check exits 3010).
    await result(REPAIR).waitFor()
    assert.equal(await result(REPAIR).getAttribute('data-outcome'), 'completed')
    assert.match(await result(REPAIR).innerText(), /Restart the computer to finish/)
    assert.equal(await task(REPAIR).locator('[data-testid="sm-run"]').innerText(), 'Run Again')
    // A cancel before the start changed nothing: the task is offered again as a retry.
    assert.equal(await task(DNS).locator('[data-testid="sm-run"]').innerText(), 'Retry')
    await page.locator('[data-testid="sm-results"]').scrollIntoViewIfNeeded()
    await settled(page)
    await page.screenshot({ path: join(output, 'system-maintenance-results.png') })

    // The jobs live in the back end: a new page shows them again without a new scan.
    await page.reload()
    await page.locator('.qm-shell').waitFor()
    await page.locator('button.qm-nav-row[data-view="system-maintenance"]').click()
    await result(REPAIR).waitFor()
    assert.equal(await page.locator('.qm-sm-results .qm-sm-job').count(), 3)
    assert.deepEqual(pageErrors, [])
  })

  it('runs a finished task again from a fresh check of the list', async () => {
    const results = page.locator(`.qm-sm-results .qm-sm-job[data-task="${REPAIR}"]`)
    assert.equal(await task(REPAIR).locator('[data-testid="sm-run"]').innerText(), 'Run Again')
    await task(REPAIR).locator('[data-testid="sm-run"]').click()
    await queued(REPAIR).waitFor()
    await page.waitForFunction((id) => document.querySelectorAll(`.qm-sm-results .qm-sm-job[data-task="${id}"]`).length === 2, REPAIR)
    assert.equal(await results.first().getAttribute('data-outcome'), 'completed')
    assert.equal(await page.locator('.qm-toast.error').count(), 0, await page.locator('.qm-toast.error').allInnerTexts().then(String))
    // The second run came from the new check: its task row is offered again as a run of that scan.
    assert.equal(await task(REPAIR).locator('[data-testid="sm-run"]').innerText(), 'Run Again')
    assert.deepEqual(pageErrors, [])
  })
})

process.on('exit', () => rmSync(toolsFolder, { recursive: true, force: true }))
