export { Channel, currentWindowLabel, emit, emitTo, invoke, listen, setTransport } from './core';
export { BrowserTransport, BridgeHttpError } from './transport';
export type { InvokeArgs, PushMessage, Transport } from './transport';
