// The assistant panel in the real executable: a cleanup result is explained by a local stand-in
// of an OpenAI-compatible service on 127.0.0.1, configured through the panel's settings; the answer
// streams in as text, and markup in it never becomes part of the page.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { openMainPageForSuite, reportSkip, settled, startApplication } from './launch.mjs'

const output = join(import.meta.dirname, 'output')
const received = []
const answer = [
  '**Safe to clear.** The pip cache holds downloaded wheels that pip fetches again when needed.',
  '',
  '- Found in `~/.cache/pip`',
  '- <img src=x onerror="document.title=\'pwned\'"> stays text',
  '- Read [the pip docs](https://pip.pypa.io/en/stable/topics/caching/)',
].join('\n')

// Streams the answer in small pieces, cutting through multi-byte characters on purpose.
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
    for (let at = 0; at < bytes.length; at += 37) {
      response.write(bytes.subarray(at, at + 37))
      await new Promise((resolve) => setTimeout(resolve, 5))
    }
    response.end()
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
    await page.locator('[data-testid="cleanup-results"]').waitFor({ timeout: 60_000 })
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
      .waitFor({ timeout: 30_000 })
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
})
