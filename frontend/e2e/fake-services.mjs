// A local HTTPS stand-in of the update and feedback services. Its certificate and the update
// signing key pair are made fresh for each run, so nothing secret lives in the tree; the
// program under test learns the address, the public key and the certificate through its test
// build's environment overrides.
import { execFileSync } from 'node:child_process'
import { createHash, createHmac, generateKeyPairSync, randomBytes, sign } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

/** An Ed25519 key pair writing public-key and signature documents in the updater's (minisign) format. */
export function makeUpdateSigner() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const keyId = randomBytes(8)
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
  const b64 = (bytes) => Buffer.from(bytes).toString('base64')
  return {
    publicKey: b64(`untrusted comment: minisign public key\n${b64(Buffer.concat([Buffer.from('Ed'), keyId, raw]))}\n`),
    /** The signature document of `data`, over its BLAKE2b-512 digest as release tooling signs. */
    signature(data, trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:package.deb`) {
      const digest = createHash('blake2b512').update(data).digest()
      const signature = sign(null, digest, privateKey)
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey)
      const line = b64(Buffer.concat([Buffer.from('ED'), keyId, signature]))
      return b64(`untrusted comment: signature\n${line}\ntrusted comment: ${trusted}\n${b64(global)}\n`)
    },
  }
}

/** A self-signed certificate for 127.0.0.1, made with openssl in `folder`. */
function makeCertificate(folder) {
  const key = join(folder, 'service-key.pem')
  const cert = join(folder, 'service-cert.pem')
  execFileSync(
    'openssl',
    ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
    { stdio: 'ignore' },
  )
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert }
}

/**
 * Starts the stand-in. `release` describes what the update service offers: `version`, `notes`
 * and the package's `bytes`; setting `release.signedBytes` signs other bytes than those served
 * (a forged or damaged package); `release.url(origin)`, when set, gives the release's "url" in
 * place of the package's address (a portable build's download page). Every request is recorded in `requests`; each feedback
 * submission in `feedbacks` as its parsed form ({ payload, attachments: [{ name, type, bytes }] });
 * while `refuseFeedbacks` is above zero, a submission is counted down and answered 503 instead.
 *
 * It also stands in for the official AI service: the quota answers `aiQuota`, and an explanation
 * streams the events of `aiEvents` (chat-completion chunks and the end marker). Every AI request's
 * signature can be checked with `signatureHolds`.
 */
export async function startFakeServices(release) {
  const folder = mkdtempSync(join(tmpdir(), 'quillmere-fake-services-'))
  const { key, cert, certFile } = makeCertificate(folder)
  const signer = makeUpdateSigner()
  const requests = []
  const feedbacks = []

  const server = createServer({ key, cert }, async (request, response) => {
    const chunks = []
    for await (const chunk of request) chunks.push(chunk)
    const body = Buffer.concat(chunks)
    const url = new URL(request.url, 'https://127.0.0.1')
    requests.push({ method: request.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: request.headers, body })
    const origin = `https://127.0.0.1:${server.address().port}`

    if (request.method === 'GET' && url.pathname === '/api/v1/ai/quotas/current') {
      response.writeHead(200, { 'content-type': 'application/json' })
      response.end(JSON.stringify({ success: true, data: service.aiQuota }))
      return
    }
    if (request.method === 'POST' && url.pathname === '/api/v1/ai/explanations') {
      response.writeHead(200, { 'content-type': 'text/event-stream' })
      for (const event of service.aiEvents) {
        // One event at a time, each handed to the connection before the next is written.
        await new Promise((written) => response.write(`data: ${typeof event === 'string' ? event : JSON.stringify(event)}\n\n`, written))
      }
      response.end()
      return
    }

    if (request.method === 'GET' && url.pathname === '/api/updates/latest') {
      response.writeHead(200, { 'content-type': 'application/json' })
      response.end(
        JSON.stringify({
          version: release.version,
          notes: release.notes,
          pub_date: '2026-12-01T10:00:00Z',
          url: release.url ? release.url(origin) : `${origin}/downloads/quillmere_${release.version}_amd64.deb`,
          signature: signer.signature(release.signedBytes ?? release.bytes),
        }),
      )
      return
    }
    if (request.method === 'GET' && url.pathname === `/downloads/quillmere_${release.version}_amd64.deb`) {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': release.bytes.length })
      response.end(release.bytes)
      return
    }
    if (request.method === 'POST' && url.pathname === '/api/v1/feedbacks' && service.refuseFeedbacks > 0) {
      service.refuseFeedbacks -= 1
      response.writeHead(503)
      response.end()
      return
    }
    if (request.method === 'POST' && url.pathname === '/api/v1/feedbacks') {
      // The platform's own form reader, so the body is judged by a parser that is not ours.
      const form = await new Request(`${origin}${url.pathname}`, {
        method: 'POST',
        headers: { 'content-type': request.headers['content-type'] ?? '' },
        body,
      }).formData()
      const attachments = []
      for (const file of form.getAll('attachment')) {
        attachments.push({ name: file.name, type: file.type, bytes: Buffer.from(await file.arrayBuffer()) })
      }
      feedbacks.push({ fields: [...form.keys()], payload: JSON.parse(form.get('payload')), attachments, raw: body })
      response.writeHead(201, { 'content-type': 'application/json' })
      response.end(JSON.stringify({ success: true, data: { id: `fb-${feedbacks.length}`, createdAt: '2026-12-14T12:00:00Z' } }))
      return
    }
    response.writeHead(404)
    response.end()
  })
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening))
  const origin = `https://127.0.0.1:${server.address().port}`
  const aiSigningKey = randomBytes(32)

  const service = {
    origin,
    refuseFeedbacks: 0,
    requests,
    feedbacks,
    release,
    aiQuota: {
      available: true, unavailableReason: null, dailyLimit: 20, remaining: 19, cooldownSeconds: 0,
      nextAllowedAt: '2026-12-16T00:00:00Z', resetAt: '2026-12-17T00:00:00Z', serverTime: '2026-12-16T00:00:00Z',
      activeRequests: 0, maxConcurrentRequests: 2, policyVersion: '1', promptVersion: '1',
    },
    aiEvents: [],
    /** Whether an AI request is signed as the service checks it: the canonical lines under the key. */
    signatureHolds(recorded) {
      const h = recorded.headers
      const lines = [
        'QM-TEST-HMAC-V1', h['x-quillmere-key-id'], h['x-quillmere-install-id'], h['x-quillmere-app-version'],
        h['x-quillmere-locale'], h['x-request-id'], h['x-quillmere-distribution'], h['x-quillmere-os-version'],
        h['x-quillmere-timezone'], h['x-quillmere-timestamp'], h['x-quillmere-nonce'], recorded.method, origin,
        recorded.path, createHash('sha256').update(recorded.body).digest('hex'),
      ]
      const expected = createHmac('sha256', aiSigningKey).update(lines.join('\n')).digest('base64url')
      return h['x-quillmere-signature'] === expected
    },
    /** The environment that points a test build of the program at this stand-in. */
    environment: {
      QUILLMERE_TEST_UPDATE_ENDPOINT: `${origin}/api/updates/latest?target={{target}}&arch={{arch}}&current_version={{current_version}}&bundle_type={{bundle_type}}`,
      QUILLMERE_TEST_UPDATE_PUBKEY: signer.publicKey,
      QUILLMERE_TEST_FEEDBACK_ORIGIN: origin,
      QUILLMERE_TEST_SERVICE_CA_FILE: certFile,
      QUILLMERE_TEST_AI_SERVICE_ORIGIN: origin,
      QUILLMERE_TEST_AI_SERVICE_SIGNING_KEY: aiSigningKey.toString('base64url'),
    },
    stop: async () => {
      server.closeAllConnections()
      await new Promise((closed) => server.close(closed))
      rmSync(folder, { recursive: true, force: true })
    },
  }
  return service
}
