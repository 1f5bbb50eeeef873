import { BridgeHttpError, PAGE_LABELS, takeToken, type InvokeArgs, type PushMessage, type Transport } from './transport';

// What the window host pushes by evaluating a script in the page: the answers of command calls
// next to the events and channel messages.
type WindowPush = PushMessage | { kind: 'answer'; id: number; ok: boolean; value: unknown };

declare global {
  interface Window {
    __quillmereReceive?: (messages: WindowPush[]) => void;
  }
}

const SCHEME = 'quillmere:';

// Pages shown in the application's own windows come from its own scheme.
export function isWindowPage(): boolean {
  return typeof window !== 'undefined' && window.location.protocol === SCHEME;
}

// Window mode: commands by POST /ipc/<command> on the page's own scheme, accepted at once; their
// answers, events and channel messages arrive through `window.__quillmereReceive`.
export class WindowTransport implements Transport {
  private readonly token: string;
  private readonly label: string;
  private receiver: (message: PushMessage) => void = () => {};
  private nextCall = 1;
  private readonly pending = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();

  constructor() {
    this.token = takeToken();
    this.label = PAGE_LABELS[window.location.pathname] ?? 'main';
    window.__quillmereReceive = (messages) => {
      for (const message of messages) this.receive(message);
    };
  }

  windowLabel(): string {
    return this.label;
  }

  subscribe(receiver: (message: PushMessage) => void): void {
    this.receiver = receiver;
  }

  // The host starts a new page with every load, so there is never a stream to re-establish.
  onReconnect(): void {}

  async invoke(cmd: string, args: InvokeArgs, headers: Record<string, string>): Promise<unknown> {
    const id = this.nextCall++;
    const answer = new Promise<unknown>((resolve, reject) => this.pending.set(id, { resolve, reject }));
    const raw = args instanceof Uint8Array;
    let response: Response;
    try {
      response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: {
          ...headers,
          Authorization: `Bearer ${this.token}`,
          'Content-Type': raw ? 'application/octet-stream' : 'application/json',
          'X-Quillmere-Call': String(id),
        },
        body: raw ? args : JSON.stringify(args),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch (error) {
      this.pending.delete(id);
      throw error;
    }
    if (response.status !== 202) {
      this.pending.delete(id);
      throw new BridgeHttpError(response.status);
    }
    return answer;
  }

  private receive(message: WindowPush): void {
    if (message.kind !== 'answer') {
      this.receiver(message);
      return;
    }
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.value);
  }
}
