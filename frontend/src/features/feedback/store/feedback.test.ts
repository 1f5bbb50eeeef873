import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({
  calls: [] as { command: string; args: unknown }[],
  submitFails: true,
  staged: 0,
}))
vi.mock('@/shared/host', () => ({ writeNativeLog: async () => {} }))
vi.mock('@/bridge', () => ({
  invoke: async (command: string, args: unknown) => {
    fake.calls.push({ command, args })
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
    expect(store.attachError).toBe('attachFailed')
    await store.attach(['1', '2', '3', '4', '5', '6'].map((n) => file(`${n}.txt`)))
    expect(store.attachments).toHaveLength(5)
    expect(store.attachError).toBe('tooMany')
    expect(fake.calls.filter((c) => c.command === 'stage_feedback_attachment')).toHaveLength(5)
  })
})
