// @vitest-environment node
import { createPinia, setActivePinia } from 'pinia'
import { ref } from 'vue'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { AiContextDocument } from './assistant'
import { waitFor } from '@/testing/waiting'

const fake = vi.hoisted(() => ({
  invoke: vi.fn(),
  now: 1_000_000,
  osVersion: async (): Promise<string> => '  Debian GNU/Linux 12 (bookworm) ',
  distribution: 'portable',
  lastMetadata: undefined as unknown,
  // A channel ends at once, as when its messages came before the call's answer, unless a test
  // holds it to deliver them later.
  holdChannels: false,
  channels: [] as Array<{ onmessage: (message: unknown) => void; end: () => void }>,
}))
vi.mock('@/shared/host', () => ({ appVersion: async () => '1.2.3', openStore: async () => ({}), writeNativeLog: async () => {} }))
vi.mock('@/services/documents', () => ({ installationIdentity: { identity: async () => ({ schemaVersion: 1, installId: 'abc' }) } }))
vi.mock('@/bridge', () => ({
  invoke: fake.invoke,
  listen: async () => () => {},
  Channel: class {
    onmessage: (message: unknown) => void
    end: () => void = () => {}
    closed: Promise<void>
    constructor(onmessage?: (message: unknown) => void) {
      this.onmessage = onmessage ?? (() => {})
      this.closed = fake.holdChannels ? new Promise<void>((resolve) => (this.end = resolve)) : Promise.resolve()
      fake.channels.push(this)
    }
  },
}))
vi.mock('@/bridge/plugins', () => ({ os: { version: () => fake.osVersion() } }))

const { useAssistantStore, QUOTA_FRESH_MS } = await import('./assistant')

const context: AiContextDocument = {
  schemaVersion: 2,
  platform: 'linux',
  title: 'Flush DNS cache',
  description: '',
  subject: { module: 'systemMaintenance', taskId: 'windows.maintenance.dns-cache', status: 'available', riskLevel: 'standard', requiresRestart: false, requiresElevation: true, estimatedDurationSeconds: 5, diagnostic: null },
}
const quota = (available: boolean) => ({
  available, unavailableReason: available ? null : 'disabled', dailyLimit: 20, remaining: available ? 7 : 0, cooldownSeconds: 0,
  nextAllowedAt: '', resetAt: '2026-12-15T00:00:00Z', serverTime: '', activeRequests: 0, maxConcurrentRequests: 1, policyVersion: '1', promptVersion: '1',
})

function backEnd(mode: 'free' | 'custom', available = true): string[] {
  const calls: string[] = []
  fake.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    calls.push(command)
    switch (command) {
      case 'ai_get_settings':
        return { mode, freeConsent: true, freeAvailable: true, endpoint: mode === 'custom' ? 'https://example.test/v1' : '', model: 'm', hasKey: true, reasoning: 'default', temperature: null, maxTokens: null }
      case 'ai_get_quota':
        fake.lastMetadata = args?.metadata
        return quota(available)
      case 'get_app_distribution':
        return fake.distribution
      case 'ai_begin':
        return 'req-1'
      case 'ai_explain':
        calls.push(`metadata=${args?.metadata === null ? 'none' : 'sent'}`)
        return { inputTokens: 1, outputTokens: 1 }
      default:
        return undefined
    }
  })
  return calls
}

describe('assistant with the official service', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    vi.spyOn(Date, 'now').mockImplementation(() => fake.now)
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('refuses at once, sending nothing, when the service just said it is off', async () => {
    const calls = backEnd('free', false)
    const ai = useAssistantStore()
    await ai.explain('systemMaintenance', context, 'en-US')
    expect(ai.status).toBe('failed')
    expect(ai.error).toBe('freeUnavailable')
    expect(calls).not.toContain('ai_begin')
    expect(ai.quota?.remaining).toBe(0)
  })

  it('tells the service the real OS version, "unknown" only when the host says nothing, and no invalid distribution', async () => {
    backEnd('free')
    const ai = useAssistantStore()
    const cases: [() => Promise<string>, string][] = [
      [async () => '  Debian GNU/Linux 12 (bookworm) ', 'Debian GNU/Linux 12 (bookworm)'],
      [async () => '   ', 'unknown'],
      [async () => Promise.reject(new Error('no os information')), 'unknown'],
    ]
    for (const [version, expected] of cases) {
      fake.osVersion = version
      fake.lastMetadata = undefined
      await ai.readQuota(true)
      expect(fake.lastMetadata).toMatchObject({ installId: 'abc', appVersion: '1.2.3', distribution: 'portable', osVersion: expected })
    }
    fake.osVersion = async () => 'Debian GNU/Linux 12 (bookworm)'
    fake.distribution = 'unpacked'
    fake.lastMetadata = undefined
    await ai.readQuota(true)
    expect(fake.lastMetadata).toBeUndefined()
    fake.distribution = 'portable'
  })

  it('sends the metadata in free mode only, reuses a young quota read and reads again after a request', async () => {
    const free = backEnd('free')
    const ai = useAssistantStore()
    await ai.explain('systemMaintenance', context, 'en-US')
    expect(ai.status).toBe('completed')
    expect(free).toContain('metadata=sent')
    await waitFor(() => expect(free.filter((c) => c === 'ai_get_quota')).toHaveLength(2))

    await ai.readQuota()
    expect(free.filter((c) => c === 'ai_get_quota')).toHaveLength(2)
    fake.now += QUOTA_FRESH_MS
    await ai.readQuota()
    expect(free.filter((c) => c === 'ai_get_quota')).toHaveLength(3)

    setActivePinia(createPinia())
    const custom = backEnd('custom')
    await useAssistantStore().explain('systemMaintenance', context, 'en-US')
    expect(custom).toContain('metadata=none')
    expect(custom).not.toContain('ai_get_quota')
  })
})

describe('an answer whose text reaches the page after the call has answered', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    fake.channels = []
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('shows the text that came before the failure or the end, whichever way the call ended', async () => {
    const cases: [string, 'completed' | 'failed', string | null][] = [
      ['cut short', 'failed', 'incompleteStream'],
      ['complete', 'completed', null],
    ]
    for (const [name, status, error] of cases) {
      backEnd('custom')
      const answered = fake.invoke.getMockImplementation()!
      let called = false
      fake.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
        if (command !== 'ai_explain') return answered(command, args)
        called = true
        if (error !== null) throw error
        return { inputTokens: 1, outputTokens: 1 }
      })
      fake.holdChannels = true
      const ai = useAssistantStore()
      const explained = ai.explain('systemMaintenance', context, 'en-US')
      await waitFor(() => expect(called).toBe(true))
      // The call has answered; its text and the channel's end come after it.
      const channel = fake.channels.at(-1)!
      channel.onmessage({ kind: 'text', text: 'The cache holds ' })
      channel.onmessage({ kind: 'text', text: 'downloaded wheels.' })
      channel.end()
      await explained
      fake.holdChannels = false
      expect({ name, status: ai.status, error: ai.error, answer: ai.answer }).toEqual({
        name, status, error, answer: 'The cache holds downloaded wheels.',
      })
    }
  })
})

describe('switching the assistant off', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    vi.spyOn(console, 'info').mockImplementation(() => {})
  })

  it('ends the running request, forgets what was shown, and logs a refused cancellation as the session’s', async () => {
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {})
    backEnd('custom')
    const base = fake.invoke.getMockImplementation()!
    let finish: (value: unknown) => void = () => {}
    fake.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'ai_explain') return new Promise((resolve) => (finish = resolve))
      if (command === 'ai_cancel') throw 'busy'
      if (command === 'ai_set_enabled') return { enabled: args?.enabled }
      return base(command, args)
    })
    const ai = useAssistantStore()
    const explaining = ai.explain('systemMaintenance', context, 'en-US')
    await waitFor(() => expect(fake.invoke).toHaveBeenCalledWith('ai_explain', expect.anything()))
    await ai.setEnabled(false)
    finish({ inputTokens: 1, outputTokens: 1 })
    await explaining

    expect(ai.enabled).toBe(false)
    expect([ai.open, ai.context, ai.answer, ai.status]).toEqual([false, null, '', 'idle'])
    const lines = warnings.mock.calls.map(([line]) => String(line))
    expect(lines).toContainEqual(expect.stringContaining('feature_session_cancel_failed'))
    // The answer that arrived after the switch is not kept for later.
    await ai.setEnabled(true)
    fake.invoke.mockImplementation(base)
    await ai.explain('systemMaintenance', context, 'en-US')
    expect(fake.invoke.mock.calls.filter(([command]) => command === 'ai_explain')).toHaveLength(2)
  })
})

describe('the item the panel explains', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.invoke.mockReset()
    vi.spyOn(console, 'info').mockImplementation(() => {})
  })

  it('is named in the language chosen after it was asked, also when asked again; else by its document', async () => {
    backEnd('custom')
    const language = ref('en-US')
    const ai = useAssistantStore()
    await ai.explain('systemMaintenance', context, 'en-US', () => (language.value === 'en-US' ? 'Flush DNS cache' : 'DNS キャッシュを消去'))
    expect(ai.title).toBe('Flush DNS cache')
    language.value = 'ja-JP'
    expect(ai.title).toBe('DNS キャッシュを消去')
    await ai.retry('ja-JP')
    expect(ai.title).toBe('DNS キャッシュを消去')
    const asked = fake.invoke.mock.calls.filter(([command]) => command === 'ai_explain').map(([, args]) => (args as { request: { language: string } }).request.language)
    expect(asked).toEqual(['en-US', 'ja-JP'])
    await ai.explain('startup', { ...context, title: 'ssh-agent' }, 'ja-JP')
    expect(ai.title).toBe('ssh-agent')
  })
})
