import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WindowTransport } from './window-transport'
import { BridgeHttpError } from './transport'

// The host accepts each call with 202 and later evaluates `window.__quillmereReceive` with the
// answer, keyed by the call number the page sent.
describe('window-mode transport', () => {
  let requests: Array<{ url: string; init: RequestInit }>
  let status: number

  beforeEach(() => {
    requests = []
    status = 202
    window.location.hash = '#token=feedc0de'
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        requests.push({ url, init })
        return new Response(null, { status })
      }),
    )
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    delete window.__quillmereReceive
  })

  const request = (index: number) => {
    const found = requests[index]
    if (!found) throw new Error(`no request ${index}`)
    return found
  }
  const headersOf = (index: number) => request(index).init.headers as Record<string, string>
  const callId = (index: number) => Number(headersOf(index)['X-Quillmere-Call'])
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

  it('matches pushed answers to their calls, in whatever order they come', async () => {
    const transport = new WindowTransport()
    const first = transport.invoke('plugin:store|get', { key: 'a' }, {})
    const second = transport.invoke('fail', {}, { 'X-Extra': '1' })
    await settle()
    expect(requests.map((r) => r.url)).toEqual(['/ipc/plugin%3Astore%7Cget', '/ipc/fail'])
    const headers = headersOf(1)
    expect(headers.Authorization).toBe('Bearer feedc0de')
    expect(headers['X-Extra']).toBe('1')
    expect(request(0).init.body).toBe('{"key":"a"}')
    window.__quillmereReceive!([
      { kind: 'answer', id: callId(1), ok: false, value: { code: 'operationFailed' } },
      { kind: 'answer', id: callId(0), ok: true, value: 7 },
      { kind: 'answer', id: 9999, ok: true, value: 'nobody asked' },
    ])
    await expect(first).resolves.toBe(7)
    await expect(second).rejects.toEqual({ code: 'operationFailed' })
  })

  it('hands events and channel messages to the receiver, not to the calls', async () => {
    const transport = new WindowTransport()
    const received: unknown[] = []
    transport.subscribe((message) => received.push(message))
    window.__quillmereReceive!([
      { kind: 'event', event: 'store://change', payload: { key: 'a' } },
      { kind: 'channel', id: 1, index: 0, message: 'x' },
    ])
    expect(received).toEqual([
      { kind: 'event', event: 'store://change', payload: { key: 'a' } },
      { kind: 'channel', id: 1, index: 0, message: 'x' },
    ])
  })

  it('sends raw bytes as they are and fails a call the host refused', async () => {
    const transport = new WindowTransport()
    const bytes = new Uint8Array([1, 2, 3])
    status = 401
    await expect(transport.invoke('raw', bytes, {})).rejects.toBeInstanceOf(BridgeHttpError)
    const headers = headersOf(0)
    expect(headers['Content-Type']).toBe('application/octet-stream')
    expect(request(0).init.body).toBe(bytes)
    // A late answer for the refused call changes nothing.
    window.__quillmereReceive!([{ kind: 'answer', id: callId(0), ok: true, value: 1 }])
  })
})
