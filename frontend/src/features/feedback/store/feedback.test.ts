import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({
  calls: [] as { command: string; args: unknown }[],
  submitFails: true,
  staged: 0,
  // When set, the next answer of a staging or a submission waits for it.
  hold: undefined as Promise<void> | undefined,
}))
vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({
  invoke: async (command: string, args: unknown) => {
    fake.calls.push({ command, args })
    const held = fake.hold
    fake.hold = undefined
    if (held && command !== 'discard_feedback_attachments') await held
    if (command === 'stage_feedback_attachment') {
      fake.staged += 1
      return { token: `t${fake.staged}`, displayName: `f${fake.staged}.txt`, mimeType: 'text/plain', size: 1 }
    }
    if (command === 'submit_feedback') {
      if (fake.submitFails) throw { code: 'operationFailed', retryable: true, details: { operation: 'submit_feedback' } }
      return { id: 'fb-1', createdAt: 'now', submittedLogCount: 0 }
    }
    return null
  },
  listen: async () => () => {},
  Channel: class {},
}))

const file = (name: string) => new File(['x'], name, { type: 'text/plain' })

describe('feedback form', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.calls = []
    fake.staged = 0
    fake.submitFails = true
    fake.hold = undefined
  })

  it('sends nothing until asked, keeps everything after a failure and retries with the same request id', async () => {
    const { useFeedbackStore } = await import('./feedback')
    const store = useFeedbackStore()
    store.content = '   too short  '
    await store.attach([file('a.txt')])
    expect(store.canSend).toBe(false)
    await store.send('en-US')
    expect(fake.calls.some((c) => c.command === 'submit_feedback')).toBe(false)

    store.content = 'The scan stops at 40 percent.'
    await store.send('en-US')
    expect(store.state).toBe('failed')
    expect(store.attachments.map((a) => a.token)).toEqual(['t1'])
    fake.submitFails = false
    await store.send('en-US')
    expect(store.state).toBe('sent')
    const sent = fake.calls.filter((c) => c.command === 'submit_feedback').map((c) => (c.args as { request: { requestId: string; attachmentTokens: string[]; email: null } }).request)
    expect(sent).toHaveLength(2)
    expect(sent[0]?.requestId).toBe(sent[1]?.requestId)
    expect(sent[1]?.attachmentTokens).toEqual(['t1'])
    expect(sent[1]?.email).toBeNull()
    expect(store.attachments).toEqual([])
  })

  it('stages at most five files and refuses one over ten megabytes without uploading it', async () => {
    const { useFeedbackStore } = await import('./feedback')
    const store = useFeedbackStore()
    const big = new File([new Uint8Array(10_485_761)], 'big.bin')
    await store.attach([big])
    expect(store.attachError).toBe('tooLarge')
    await store.attach(['1', '2', '3', '4', '5', '6'].map((n) => file(`${n}.txt`)))
    expect(store.attachments).toHaveLength(5)
    expect(store.attachError).toBe('tooMany')
    expect(fake.calls.filter((c) => c.command === 'stage_feedback_attachment')).toHaveLength(5)
  })

  it('sends the message and the reply address trimmed and keeps the reference the service answers', async () => {
    const { useFeedbackStore } = await import('./feedback')
    const store = useFeedbackStore()
    fake.submitFails = false
    store.content = '\n  The scan stops at 40 percent.  \n'
    store.email = '  ada@example.org '
    await store.send('en-US')
    const request = (fake.calls.find((c) => c.command === 'submit_feedback')!.args as { request: { content: string; email: string } }).request
    expect([request.content, request.email]).toEqual(['The scan stops at 40 percent.', 'ada@example.org'])
    expect(store.reference).toBe('fb-1')
  })

  it('refuses a reply address that cannot be answered, and holds the message back until it is fixed', async () => {
    const { useFeedbackStore, validEmail } = await import('./feedback')
    const cases: [string, boolean][] = [
      ['', true],
      ['  ', true],
      ['ada@example.org', true],
      [' ada@mail.example.org ', true],
      ['ada@example', false],
      ['ada@@example.org', false],
      ['a@b@example.org', false],
      ['@example.org', false],
      ['ada@example..org', false],
      ['ada@.org', false],
      ['ada lovelace@example.org', false],
      [`${'a'.repeat(242)}@example.org`, true],
      [`${'a'.repeat(243)}@example.org`, false],
    ]
    expect(cases.map(([text]) => validEmail(text))).toEqual(cases.map(([, valid]) => valid))
    const store = useFeedbackStore()
    store.content = 'The scan stops at 40 percent.'
    store.email = 'ada@example'
    expect(store.canSend).toBe(false)
    store.email = 'ada@example.org'
    expect(store.canSend).toBe(true)
  })

  it('sends each kind of file the service takes with its media type and refuses the others unsent', async () => {
    const cases: [name: string, type: string, sent: string | null][] = [
      ['shot.png', 'image/png', 'image/png'],
      ['photo.JPG', 'image/jpeg', 'image/jpeg'],
      ['notes.txt', 'text/plain;charset=utf-8', 'text/plain'],
      ['app.log', '', 'text/plain'],
      ['logs.zip', 'application/x-zip-compressed', 'application/zip'],
      ['report.pdf', 'application/pdf', 'application/pdf'],
      ['setup.exe', 'application/x-msdownload', null],
      ['archive.tar.gz', '', null],
      ['log', '', null],
    ]
    const { attachmentType, useFeedbackStore } = await import('./feedback')
    for (const [name, type, sent] of cases) expect(attachmentType(name, type), name).toBe(sent)

    const store = useFeedbackStore()
    await store.attach([new File(['x'], 'app.log'), new File(['x'], 'setup.exe', { type: 'application/x-msdownload' })])
    const staged = fake.calls.filter((c) => c.command === 'stage_feedback_attachment')
    expect(staged).toHaveLength(1)
    expect(store.attachError).toBe('unsupportedType')
  })

  it('discards the staged files when the user leaves, also one still staging or one of a send that then fails', async () => {
    const { useFeedbackStore } = await import('./feedback')
    const store = useFeedbackStore()
    const discarded = () =>
      fake.calls.filter((c) => c.command === 'discard_feedback_attachments').flatMap((c) => (c.args as { tokens: string[] }).tokens)
    await store.attach([file('a.txt'), file('b.txt')])
    store.content = 'The scan stops at 40 percent.'
    await store.leave()
    expect(discarded()).toEqual(['t1', 't2'])
    expect(store.attachments).toEqual([])
    expect(store.content).toBe('The scan stops at 40 percent.')

    // The user leaves while a file is being staged: its token is discarded when it arrives.
    let release!: () => void
    fake.hold = new Promise((resolve) => (release = resolve))
    const staging = store.attach([file('c.txt')])
    await store.leave()
    release()
    await staging
    expect(discarded()).toEqual(['t1', 't2', 't3'])
    expect(store.attachments).toEqual([])

    // Leaving during a send leaves its files to it; once it fails, they go.
    await store.attach([file('d.txt')])
    fake.hold = new Promise((resolve) => (release = resolve))
    const sending = store.send('en-US')
    await store.leave()
    expect(discarded()).toEqual(['t1', 't2', 't3'])
    release()
    await sending
    expect(store.state).toBe('failed')
    expect(discarded()).toEqual(['t1', 't2', 't3', 't4'])
    expect(store.attachments).toEqual([])
  })
})
