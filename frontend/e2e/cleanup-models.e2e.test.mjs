// The Hugging Face models a deep cleanup deletes, named as the hub names them, in the real
// executable, in English and in Japanese. The home holds a hub cache as the library writes it: two
// models, each with its downloaded files in "blobs", a snapshot folder named by its commit whose
// files are links into those blobs, and "refs/main" naming that commit. One model is ticked: the
// confirmation names it "org/name" (never by a folder named by a hash), the run deletes that
// model's folder alone and the history records it.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { chooseLanguage, newestHistoryItems } from './views.mjs'
import { SUITE_MS } from './patience.mjs'

const output = join(import.meta.dirname, 'output')
const RULE = 'special.ai-model-hugging-face'

// The home is made here, so the program's cache folder can be the usual one below it.
const home = mkdtempSync(join(tmpdir(), 'quillmere-e2e-'))
const hub = join(home, '.cache/huggingface/hub')

const digest = (algorithm, content) => createHash(algorithm).update(content).digest('hex')

/** One model of the hub cache, as the library lays it out; answers its folder and snapshot. */
function writeModel(org, name, weightBytes, fill) {
  const folder = join(hub, `models--${org}--${name}`)
  const weights = Buffer.alloc(weightBytes, fill)
  const config = JSON.stringify({ architectures: ['T5ForConditionalGeneration'], model_type: 't5', name })
  const weightsBlob = digest('sha256', weights)
  const configBlob = digest('sha1', config)
  const commit = digest('sha1', `${org}/${name}`)
  const snapshot = join(folder, 'snapshots', commit)
  mkdirSync(join(folder, 'blobs'), { recursive: true })
  mkdirSync(join(folder, 'refs'), { recursive: true })
  mkdirSync(snapshot, { recursive: true })
  mkdirSync(join(hub, '.locks', `models--${org}--${name}`), { recursive: true })
  writeFileSync(join(folder, 'blobs', weightsBlob), weights)
  writeFileSync(join(folder, 'blobs', configBlob), config)
  writeFileSync(join(folder, 'refs', 'main'), commit)
  symlinkSync(`../../blobs/${weightsBlob}`, join(snapshot, 'model.safetensors'))
  symlinkSync(`../../blobs/${configBlob}`, join(snapshot, 'config.json'))
  return { folder, snapshot, weights: join(folder, 'blobs', weightsBlob) }
}

const t5 = () => writeModel('google', 'flan-t5-small', 1024 * 1024, 1)
const whisper = () => writeModel('openai', 'whisper-tiny', 640 * 1024, 2)
const models = { t5: t5(), whisper: whisper() }
writeFileSync(join(hub, 'version.txt'), '1')

const app = await startApplication({ home, env: { XDG_CACHE_HOME: join(home, '.cache') } })
const skip = reportSkip(app)

const LANGUAGES = {
  'en-US': { start: 'Start cleanup', completed: 'Cleanup complete', done: 'Done', ruleName: 'Hugging Face models' },
  'ja-JP': { start: 'クリーンアップ開始', completed: 'クリーンアップ完了', done: '完了', ruleName: 'Hugging Face のモデル' },
}

/** A model still whole on disk: its weights, its snapshot's links into them and its ref. */
function intact(model) {
  assert.equal(existsSync(model.weights), true, model.weights)
  assert.equal(lstatSync(join(model.snapshot, 'model.safetensors')).isSymbolicLink(), true)
  assert.match(readlinkSync(join(model.snapshot, 'model.safetensors')), /^\.\.\/\.\.\/blobs\/[0-9a-f]{64}$/)
  assert.equal(existsSync(join(model.folder, 'refs', 'main')), true)
}

describe('the Hugging Face models a cleanup deletes, named in two languages', { skip, timeout: SUITE_MS }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened) })
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

  /** Deletes the model `ticked` alone, by its location, and checks the other is left whole. */
  async function deleteOneModel(language, ticked, kept, name) {
    const texts = LANGUAGES[language]
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('.qm-view[data-view="cleanup"]').waitFor()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    await page.locator(`[data-testid="cleanup-rule-${RULE}"]`).waitFor()
    for (const box of await page.locator('[data-testid^="cleanup-rule-"]:checked').all()) await box.uncheck()

    // The store lists each model's own folder, never a snapshot named by its commit.
    await page.locator(`[data-testid="cleanup-locations-${RULE}"]`).click()
    const locations = page.locator(`.qm-cleanup-rule[data-rule="${RULE}"] .qm-cleanup-locations li label`)
    await locations.first().waitFor()
    assert.deepEqual((await locations.evaluateAll((labels) => labels.map((l) => l.title))).sort(), [models.t5.folder, models.whisper.folder].sort())
    await page.locator(`.qm-cleanup-rule[data-rule="${RULE}"] .qm-cleanup-locations label[title="${ticked.folder}"] input`).check()

    await page.locator('[data-testid="cleanup-clean"]').click()
    const confirm = page.locator('[data-testid="confirm-dialog"]')
    await confirm.waitFor()
    const row = confirm.locator(`[data-testid="cleanup-confirm-list"] > li[data-row="${RULE}"]`)
    await row.waitFor()
    assert.equal(await confirm.locator('[data-testid="cleanup-confirm-list"] > li').count(), 1)
    assert.match(await text(row), new RegExp(`^${texts.ruleName} `))
    const named = await row.locator('[data-testid="cleanup-confirm-model"]').allInnerTexts()
    assert.equal(named.length, 1, named.join('\n'))
    assert.match(named[0].trim(), new RegExp(`^${name} · \\d`))
    assert.equal(await row.locator('[data-testid="cleanup-confirm-model"]').getAttribute('title'), ticked.folder)
    // Nothing in the confirmation is a name made of a hash.
    assert.doesNotMatch(await confirm.innerText(), /[0-9a-f]{40}/)
    await settled(page)
    await page.screenshot({ path: join(output, `cleanup-models-confirm-${language}.png`) })
    await confirm.getByRole('button', { name: texts.start }).click()

    const result = page.locator('[data-testid="cleanup-result"]')
    await result.waitFor()
    assert.equal(await text(result.locator(`[data-rule="${RULE}"] [data-testid="cleanup-result-outcome"]`)), texts.done)
    await page.locator('.qm-toast .qm-toast-title', { hasText: texts.completed }).first().waitFor()
    assert.equal(existsSync(ticked.folder), false)
    intact(kept)
    assert.equal(existsSync(join(hub, 'version.txt')), true)

    assert.deepEqual(await newestHistoryItems(page), [[texts.ruleName, texts.done]])
  }

  it('in English: names the ticked model and deletes it alone', async () => {
    await deleteOneModel('en-US', models.t5, models.whisper, 'google/flan-t5-small')
    assert.deepEqual(pageErrors, [])
  })

  it('in Japanese: names the other model the same way and deletes it alone', async () => {
    if (!existsSync(models.t5.folder)) models.t5 = t5()
    await chooseLanguage(page, 'ja-JP')
    await deleteOneModel('ja-JP', models.whisper, models.t5, 'openai/whisper-tiny')
    assert.deepEqual(pageErrors, [])
  })
})
