import { BrowserTransport, type InvokeArgs, type PushMessage, type Transport } from './transport';
import { WindowTransport, isWindowPage } from './window-transport';

let transport: Transport | null = null;
let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();
const listeners = new Map<number, { event: string; handler: (event: { event: string; payload: unknown }) => void }>();
let nextLocalListener = 1;
// Local listener id → the back end's id for it (replaced after a reconnect).
const remoteIds = new Map<number, number>();

function deliver(message: PushMessage): void {
  if (message.kind === 'event') {
    for (const { event, handler } of [...listeners.values()]) {
      if (event === message.event) handler({ event: message.event, payload: message.payload });
    }
  } else if (message.kind === 'channel') {
    channels.get(message.id)?.receive(message.index, message);
  }
}

const reconnectHandlers: Array<() => void> = [];

/**
 * Runs `handler` each time the page's connection to the back end was re-established. What the
 * page opened stays its own while its connection comes back in time, but a page away for longer
 * loses it: a holder of a resource takes a fresh one.
 */
export function onReconnected(handler: () => void): void {
  reconnectHandlers.push(handler);
}

function reconnected(): void {
  // The back end forgot the previous page: its channels cannot finish, its listeners are gone.
  for (const channel of [...channels.values()]) channel.fail();
  for (const handler of reconnectHandlers) handler();
  for (const [local, { event }] of listeners) {
    void currentTransport()
      .invoke('plugin:event|listen', { event }, {})
      .then((id) => remoteIds.set(local, id as number))
      .catch(() => {});
  }
}

function currentTransport(): Transport {
  if (!transport) setTransport(isWindowPage() ? new WindowTransport() : new BrowserTransport());
  return transport as Transport;
}

export function setTransport(t: Transport): void {
  transport = t;
  t.subscribe(deliver);
  t.onReconnect(reconnected);
}

export function invoke<T>(
  cmd: string,
  args?: Record<string, unknown> | Uint8Array,
  options?: { headers?: Record<string, string> },
): Promise<T> {
  const payload: InvokeArgs = args ?? {};
  return currentTransport().invoke(cmd, payload, options?.headers ?? {}) as Promise<T>;
}

export function currentWindowLabel(): string {
  return currentTransport().windowLabel();
}

// A stream of messages from one command call, passed to the command as an argument. Messages
// arrive in the order the back end sent them; the stream ends with the back end's end marker.
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  // Settles when the stream has ended (or failed because the page lost its back end).
  readonly closed: Promise<void>;
  private nextIndex = 0;
  private pending = new Map<number, { message?: unknown; end?: boolean }>();
  private settle: () => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    this.closed = new Promise<void>((resolve) => {
      this.settle = resolve;
    });
    channels.set(this.id, this as Channel<unknown>);
    currentTransport();
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  /** @internal */
  receive(index: number, item: { message?: unknown; end?: boolean }): void {
    this.pending.set(index, item);
    while (this.pending.has(this.nextIndex)) {
      const next = this.pending.get(this.nextIndex)!;
      this.pending.delete(this.nextIndex);
      this.nextIndex += 1;
      if (next.end) {
        this.finish();
        return;
      }
      this.onmessage(next.message as T);
    }
  }

  /** @internal */
  fail(): void {
    this.finish();
  }

  private finish(): void {
    channels.delete(this.id);
    this.pending.clear();
    this.settle();
  }
}

export async function listen<T>(
  event: string,
  handler: (event: { event: string; payload: T }) => void,
): Promise<() => void> {
  const local = nextLocalListener++;
  listeners.set(local, { event, handler: handler as (event: { event: string; payload: unknown }) => void });
  try {
    remoteIds.set(local, await invoke<number>('plugin:event|listen', { event }));
  } catch (error) {
    listeners.delete(local);
    throw error;
  }
  return () => {
    listeners.delete(local);
    const remote = remoteIds.get(local);
    remoteIds.delete(local);
    if (remote !== undefined) void invoke('plugin:event|unlisten', { event, eventId: remote }).catch(() => {});
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>('plugin:event|emit', { event, payload: payload ?? null });
}

export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return invoke<void>('plugin:event|emit_to', { target: label, event, payload: payload ?? null });
}

// A page opened with its token in the address takes it out at once, before anything can read
// or share the address.
if (typeof window !== 'undefined' && window.location?.hash.includes('token=')) currentTransport();
