// Runs the bridge through its window-mode paths (a command answer, an event, a channel stream)
// and paints the page by the outcome, so that a screenshot shows whether it all worked.
import * as bridge from './bridge.js';

const state = document.getElementById('state');
const detail = document.getElementById('detail');

async function check() {
  const echoed = await bridge.invoke('echo', { value: { text: 'drawn', n: 3 } });
  if (echoed.text !== 'drawn' || echoed.n !== 3) throw new Error(`echo answered ${JSON.stringify(echoed)}`);
  const raw = await bridge.invoke('raw_size', new Uint8Array([1, 2, 3, 4, 5]), {
    headers: { 'X-Quillmere-File-Name': 'five.bin' },
  });
  if (raw.size !== 5 || raw.fileName !== 'five.bin' || raw.bytes !== true) throw new Error(`raw body gave ${JSON.stringify(raw)}`);
  const version = await bridge.invoke('plugin:app|version', {});
  if (typeof version !== 'string' || version === '') throw new Error(`app version ${JSON.stringify(version)}`);
  const event = new Promise((resolve) => {
    bridge.listen('fixture://ping', (e) => resolve(e.payload));
  });
  // The listener is registered before the event is asked for.
  await new Promise((resolve) => setTimeout(resolve, 50));
  await bridge.invoke('emit_event', { event: 'fixture://ping', payload: { seen: true } });
  const payload = await event;
  if (payload.seen !== true) throw new Error(`event payload ${JSON.stringify(payload)}`);
  const messages = [];
  const channel = new bridge.Channel((m) => messages.push(m.index));
  const count = await bridge.invoke('stream', { count: 5, onEvent: channel });
  await channel.closed;
  if (count !== 5 || messages.join(',') !== '0,1,2,3,4') throw new Error(`channel gave ${messages.join(',')}`);
  try {
    await bridge.invoke('fail', {});
    throw new Error('a rejected command resolved');
  } catch (error) {
    if (error.code !== 'operationFailed') throw error;
  }
}

check().then(
  async () => {
    document.body.className = 'ok';
    state.textContent = 'Window check: bridge ok';
    await bridge.invoke('report', { outcome: 'ok' });
  },
  async (error) => {
    document.body.className = 'failed';
    state.textContent = 'Window check: bridge failed';
    detail.textContent = String(error && error.message ? error.message : JSON.stringify(error));
    await bridge.invoke('report', { outcome: `failed: ${detail.textContent}` }).catch(() => {});
  },
);
