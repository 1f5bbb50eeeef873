// What the back end pushes to a page: events, and the messages of streamed channels.
export type PushMessage =
  | { kind: 'event'; event: string; payload: unknown }
  | { kind: 'channel'; id: number; index: number; message?: unknown; end?: boolean };

export type InvokeArgs = Record<string, unknown> | Uint8Array;

// How the page reaches the back end. One transport serves the whole page; tests install a fake.
export interface Transport {
  // Resolves with the command's answer; rejects with the rejection value (a JSON value).
  invoke(cmd: string, args: InvokeArgs, headers: Record<string, string>): Promise<unknown>;
  // Registers the one receiver of pushed messages.
  subscribe(receiver: (message: PushMessage) => void): void;
  // Called after the push stream was re-established: listeners must be registered again and
  // channels of the previous page are gone.
  onReconnect(handler: () => void): void;
  windowLabel(): string;
}

const TOKEN_KEY = 'quillmere-window-token';

export const PAGE_LABELS: Record<string, string> = {
  '/': 'main',
  '/index.html': 'main',
  '/tray-panel.html': 'tray-panel',
  '/memory-settings.html': 'memory-settings',
};

// Reads the window token from the address fragment (then removes it from the address bar) or
// from this tab's session storage, where it survives a reload.
export function takeToken(): string {
  const fragment = new URLSearchParams(window.location.hash.replace(/^#/, ''));
  const fromFragment = fragment.get('token');
  if (fromFragment) {
    try {
      window.sessionStorage.setItem(TOKEN_KEY, fromFragment);
    } catch {
      // Storage may be off; the token then lives only as long as this page.
    }
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
    return fromFragment;
  }
  try {
    return window.sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

/**
 * The id this page names itself with: chosen afresh each time the page loads, so a second tab on
 * the same address, a duplicated tab or a reload is a page of its own on the back end.
 */
export function newPageId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class BridgeHttpError extends Error {
  constructor(readonly status: number) {
    super(`bridge request failed with status ${status}`);
  }
}

// Browser mode: commands by POST /ipc/<command>, pushes by one server-sent-event stream. The
// window's address may be open in several tabs; each names itself with its own page id, so the
// back end keeps its stream, listeners and resources apart from the other tabs'.
export class BrowserTransport implements Transport {
  private readonly token: string;
  private readonly label: string;
  private readonly page = newPageId();
  private source: EventSource | null = null;
  private receiver: (message: PushMessage) => void = () => {};
  private reconnectHandlers: Array<() => void> = [];
  private opened = false;
  private markOpen: () => void = () => {};
  private markRefused: (error: Error) => void = () => {};
  // The back end ties listeners and channels to the page's stream, so nothing is sent before
  // the stream is up: otherwise a reloaded page could register with the page it replaces.
  // A stream the server refuses (a page opened without its window's token) will never open:
  // calls then fail at once instead of waiting for ever.
  private readonly streamOpen = new Promise<void>((resolve, reject) => {
    this.markOpen = resolve;
    this.markRefused = reject;
  });

  constructor() {
    this.token = takeToken();
    this.label = PAGE_LABELS[window.location.pathname] ?? 'main';
    this.streamOpen.catch(() => {});
    if (this.token === '') this.markRefused(new BridgeHttpError(401));
  }

  windowLabel(): string {
    return this.label;
  }

  subscribe(receiver: (message: PushMessage) => void): void {
    this.receiver = receiver;
    if (this.source) return;
    this.source = new EventSource(`/events?token=${encodeURIComponent(this.token)}&page=${this.page}`);
    this.source.onopen = () => {
      if (this.opened) this.reconnectHandlers.forEach((handler) => handler());
      this.opened = true;
      this.markOpen();
    };
    this.source.onerror = () => {
      if (!this.opened && this.source?.readyState === EventSource.CLOSED) {
        this.markRefused(new BridgeHttpError(401));
      }
    };
    this.source.onmessage = (event: MessageEvent<string>) => {
      try {
        this.receiver(JSON.parse(event.data) as PushMessage);
      } catch {
        // A malformed push is dropped; nothing the page can do with it.
      }
    };
  }

  onReconnect(handler: () => void): void {
    this.reconnectHandlers.push(handler);
  }

  async invoke(cmd: string, args: InvokeArgs, headers: Record<string, string>): Promise<unknown> {
    await this.streamOpen;
    const raw = args instanceof Uint8Array;
    const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: {
        ...headers,
        Authorization: `Bearer ${this.token}`,
        'X-Quillmere-Page': this.page,
        'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      },
      body: raw ? args : JSON.stringify(args),
      cache: 'no-store',
      credentials: 'omit',
    });
    const text = await response.text();
    if (response.status === 200) return text === '' ? null : JSON.parse(text);
    if (response.status === 400) throw text === '' ? null : JSON.parse(text);
    throw new BridgeHttpError(response.status);
  }
}
