export { Channel, currentWindowLabel, emit, emitTo, invoke, listen, onReconnected, setTransport } from './core';
export { BrowserTransport, BridgeHttpError } from './transport';
export type { InvokeArgs, PushMessage, Transport } from './transport';
