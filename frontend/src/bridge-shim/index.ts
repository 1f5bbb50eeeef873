// Temporary stand-in for the bridge client while it is being written; it keeps the same
// exported names and signatures so that switching is one alias line in vite.config.ts.
export interface Transport {
  invoke(cmd: string, args: unknown, headers: Record<string, string>): Promise<unknown>
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>
  emit(event: string, payload: unknown, target?: string): Promise<void>
  label(): string
}

const unavailable: Transport = {
  invoke: (cmd) => Promise.reject(new Error(`no transport for command ${cmd}`)),
  listen: () => Promise.resolve(() => {}),
  emit: () => Promise.resolve(),
  label: () => 'main',
}

let transport: Transport = unavailable

export function setTransport(t: Transport): void {
  transport = t
}

export function invoke<T>(
  cmd: string,
  args?: Record<string, unknown> | Uint8Array,
  options?: { headers?: Record<string, string> },
): Promise<T> {
  return transport.invoke(cmd, args ?? {}, options?.headers ?? {}) as Promise<T>
}

let nextChannelId = 1

export class Channel<T> {
  readonly id = nextChannelId++
  onmessage: (message: T) => void
  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {})
  }
  toJSON(): string {
    return `__CHANNEL__:${this.id}`
  }
}

export function listen<T>(
  event: string,
  handler: (event: { event: string; payload: T }) => void,
): Promise<() => void> {
  return transport.listen(event, handler as (event: { event: string; payload: unknown }) => void)
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return transport.emit(event, payload)
}

export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return transport.emit(event, payload, label)
}

export function currentWindowLabel(): string {
  return transport.label()
}
