// The assistant panel in the real executable: a cleanup result is explained by a local stand-in
// of an OpenAI-compatible service on 127.0.0.1, configured through the panel's settings; the answer
// streams in as text, and markup in it never becomes part of the page.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'
import { chooseLanguage } from './views.mjs'

const output = join(import.meta.dirname, 'output')
const received = []
const answer = [
  '**Safe to clear.** The pip cache holds downloaded wheels that pip fetches again when needed.',
  '',
  '- Found in `~/.cache/pip`',
  '- <img src=x onerror="document.title=\'pwned\'"> stays text',
  '- Read [the pip docs](https://pip.pypa.io/en/stable/topics/caching/)',
].join('\n')

// Streams the answer in small pieces, cutting through multi-byte characters on purpose. While
// `cutOff` is set, the service closes the connection halfway through the answer instead.
let cutOff = false
const service = createServer((request, response) => {
  let body = ''
  request.on('data', (chunk) => (body += chunk))
  request.on('end', async () => {
    received.push({ url: request.url, headers: request.headers, body })
    response.writeHead(200, { 'content-type': 'text/event-stream' })
    const events = [
      ...answer.match(/[\s\S]{1,24}/g).map((piece) => `data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`),
      `data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 40, completion_tokens: 30 } })}\n\n`,
      'data: [DONE]\n\n',
    ]
    const bytes = Buffer.from(events.join(''))
    const end = cutOff ? Math.floor(bytes.length / 2) : bytes.length
    for (let at = 0; at < end; at += 37) {
      // One piece at a time, each handed to the connection before the next is written.
      await new Promise((written) => response.write(bytes.subarray(at, Math.min(at + 37, end)), written))
    }
    if (cutOff) response.socket.destroy()
    else response.end()
  })
})
await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve))
const endpoint = `http://127.0.0.1:${service.address().port}/v1`

const app = await startApplication({
  files: {
    '.cache/pip/http/wheel-1.bin': Buffer.alloc(3 * 1024 * 1024, 1),
    '.cache/pip/wheels/pkg-1.whl': Buffer.alloc(512 * 1024, 2),
  },
})
const skip = reportSkip(app)

describe('the assistant explains a cleanup result', { skip }, () => {
  let page
  const pageErrors = openMainPageForSuite(app, { opened: (opened) => (page = opened), cleanup: () => service.close() })

  it('asks to configure a provider, then streams the answer from it', async () => {
    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-scan"]').click()
    await page.locator('[data-testid="cleanup-results"]').waitFor()
    const explain = page.locator('[data-testid="cleanup-explain-app.pip-cache"]')
    await explain.waitFor()
    await explain.click()

    const panel = page.locator('[data-testid="ai-panel"]')
    await panel.waitFor()
    await page.locator('[data-testid="ai-not-configured"]').waitFor()
    assert.match(await panel.innerText(), /Configure an AI provider before requesting an explanation/)
    await settled(page)
    await page.screenshot({ path: join(output, 'assistant-not-configured.png') })

    await page.locator('[data-testid="ai-settings"]').click()
    await page.locator('[data-testid="ai-mode-custom"]').check()
    await page.locator('[data-testid="ai-endpoint"]').fill(endpoint)
    await page.locator('[data-testid="ai-model"]').fill('local-model')
    await settled(page)
    await page.screenshot({ path: join(output, 'assistant-settings.png') })
    await page.locator('[data-testid="ai-save"]').click()

    await page
      .locator('[data-testid="ai-panel"][data-status="completed"], [data-testid="ai-panel"][data-status="failed"], [data-testid="ai-save-error"]')
      .first()
      .waitFor()
    assert.equal(await panel.getAttribute('data-status'), 'completed', await panel.innerText())
    const shown = page.locator('[data-testid="ai-answer"]')
    assert.match(await shown.innerText(), /Safe to clear\./)
    assert.equal(await shown.locator('strong').first().innerText(), 'Safe to clear.')
    assert.equal(await shown.locator('code').first().innerText(), '~/.cache/pip')
    // The markup arrived as text: no image element, no script ran.
    assert.equal(await shown.locator('img').count(), 0)
    assert.match(await shown.innerText(), /<img src=x/)
    assert.notEqual(await page.title(), 'pwned')
    // A link opens only after a confirmation.
    await shown.getByRole('button', { name: 'the pip docs' }).click()
    await page.locator('[data-testid="ai-link-confirm"]').waitFor()
    await settled(page)
    await page.screenshot({ path: join(output, 'assistant-answer.png') })
    await page.locator('[data-testid="ai-link-confirm"]').getByRole('button', { name: 'Cancel' }).click()

    // What the provider received: the scan's facts about the rule, no key on a loopback endpoint.
    assert.equal(received.length, 1)
    assert.equal(received[0].url, '/v1/chat/completions')
    assert.equal(received[0].headers.authorization, undefined)
    const sent = JSON.parse(received[0].body)
    assert.equal(sent.messages.length, 2)
    assert.match(sent.messages[0].content, /REQUIRED OUTPUT LANGUAGE: en-US\./)
    const context = JSON.parse(sent.messages[1].content)
    assert.equal(context.subject.module, 'cleanup')
    assert.equal(context.subject.scan.ruleId, 'app.pip-cache')
    assert.deepEqual(pageErrors, [])
  })

  it('names what a cleanup item sends, lays its choices out in lines, and leaves every row’s AI button reachable', async () => {
    const panel = page.locator('[data-testid="ai-panel"]')
    if (!(await page.locator('[data-testid="ai-settings-form"]').isVisible())) await page.locator('[data-testid="ai-settings"]').click()
    const form = page.locator('[data-testid="ai-settings-form"]')
    await form.waitFor()
    // A cleanup item carries folder paths, not startup paths.
    const disclosure = await form.locator('[data-testid="ai-disclosure"]').innerText()
    assert.match(disclosure, /full paths of the folders it cleans/)
    assert.doesNotMatch(disclosure, /startup/i)

    // Each choice's box sits on the first line of its own text, to its left.
    for (const id of ['ai-mode-free', 'ai-mode-custom']) {
      const box = await form.locator(`[data-testid="${id}"]`).boundingBox()
      const text = await form.locator(`label:has([data-testid="${id}"]) span`).boundingBox()
      assert.ok(box.x + box.width <= text.x, `${id}: the box is left of its text`)
      assert.ok(box.y < text.y + 24 && box.y + box.height > text.y, `${id}: the box is on the text's first line`)
    }
    assert.equal((await form.locator('[data-testid="ai-modeFree-hint"]').innerText()).trim(), 'No API Key needed')
    assert.equal(
      (await form.locator('[data-testid="ai-modeCustom-hint"]').innerText()).trim(),
      'Connect an OpenAI-compatible service with your API Key',
    )
    await settled(page)
    await page.screenshot({ path: join(output, 'assistant-settings-choices.png') })
    await page.locator('[data-testid="ai-settings"]').click()

    // With the panel open, every row's AI button is the topmost thing where it is drawn, and a real
    // click on it explains that row.
    const buttons = page.locator('[data-testid^="cleanup-explain-"]')
    const count = await buttons.count()
    assert.ok(count >= 1)
    for (let i = 0; i < count; i += 1) {
      const button = buttons.nth(i)
      await button.scrollIntoViewIfNeeded()
      const box = await button.boundingBox()
      const topmost = await page.evaluate(
        ({ x, y, id }) => document.elementFromPoint(x, y)?.closest('[data-testid]')?.getAttribute('data-testid') === id,
        { x: box.x + box.width / 2, y: box.y + box.height / 2, id: await button.getAttribute('data-testid') },
      )
      assert.ok(topmost, `${await button.getAttribute('data-testid')} lies under the panel`)
    }
    const requests = received.length
    const pip = page.locator('[data-testid="cleanup-explain-app.pip-cache"]')
    const box = await pip.boundingBox()
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
    await panel.waitFor()
    assert.match(await panel.locator('h2').innerText(), /pip/i)
    // The same item in the same language is answered from the panel's own cache, or asked again:
    // either way the panel shows an answer for it, not an error.
    await page.locator('[data-testid="ai-panel"][data-status="completed"]').waitFor()
    assert.ok(received.length >= requests)
    await settled(page)
    await page.screenshot({ path: join(output, 'assistant-beside-rows.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('closes when its view is left, and names the item in the language chosen since', async () => {
    const panel = page.locator('[data-testid="ai-panel"]')
    await panel.waitFor()
    await page.locator('button.qm-nav-row[data-view="history"]').click()
    await page.locator('.qm-view[data-view="history"]').waitFor()
    await panel.waitFor({ state: 'detached' })
    await chooseLanguage(page, 'ja-JP')
    assert.equal(await panel.count(), 0)

    await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
    await page.locator('[data-testid="cleanup-explain-app.pip-cache"]').click()
    await panel.waitFor()
    assert.equal(await panel.locator('[data-testid="ai-title"]').innerText(), 'pip のキャッシュ')
    await page.locator('[data-testid="ai-panel"][data-status="completed"]').waitFor()
    assert.match(JSON.parse(received.at(-1).body).messages[0].content, /REQUIRED OUTPUT LANGUAGE: ja-JP\./)
    // Beside the panel the view keeps the room of its rows.
    const view = await page.locator('.qm-view[data-view="cleanup"]').boundingBox()
    assert.ok(view.width >= 560, `the view is ${view.width} px wide beside the panel`)
    await settled(page)
    await page.screenshot({ path: join(output, 'assistant-ja-JP.png') })
    assert.deepEqual(pageErrors, [])
  })

  it('says that an answer cut off halfway stopped early, and keeps the part that arrived', async () => {
    for (const language of ['en-US', 'ja-JP']) {
      const labels = JSON.parse(readFileSync(join(import.meta.dirname, `../../catalog/labels/${language}.json`), 'utf8'))
      await chooseLanguage(page, language)
      await page.locator('button.qm-nav-row[data-view="cleanup"]').click()
      await page.locator('[data-testid="cleanup-explain-app.pip-cache"]').click()
      const panel = page.locator('[data-testid="ai-panel"]')
      // Shown from the kept answer, or asked again and answered whole.
      await page.locator('[data-testid="ai-panel"][data-status="completed"]').waitFor()
      // Saving the settings again forgets the kept answers and asks once more: now cut off.
      cutOff = true
      const requests = received.length
      await page.locator('[data-testid="ai-settings"]').click()
      await page.locator('[data-testid="ai-save"]').click()
      await page.locator('[data-testid="ai-panel"][data-status="failed"]').waitFor()
      cutOff = false
      assert.equal(received.length, requests + 1)
      const shown = await page.locator('[data-testid="ai-answer"]').innerText()
      assert.match(shown, /Safe to clear\./)
      assert.doesNotMatch(shown, /pip docs/)
      assert.equal((await page.locator('[data-testid="ai-error"]').innerText()).trim(), labels.ai.answerCutOff)
      assert.notEqual(labels.ai.answerCutOff, labels.ai.errors.connectionFailed)
      await settled(page)
      await page.screenshot({ path: join(output, `assistant-cut-off-${language}.png`) })
    }
    assert.deepEqual(pageErrors, [])
  })
})
