// Test page script: exposes the bridge to the browser test through one global object.
import * as bridge from './bridge.js';

const received = [];

window.fixture = {
  bridge,
  plugins: bridge.plugins,
  received,
  label: () => bridge.currentWindowLabel(),
  invoke: (cmd, args, options) => bridge.invoke(cmd, args, options),
  async listenOnce(event) {
    return new Promise((resolve) => {
      let stop = () => {};
      bridge.listen(event, (e) => {
        stop();
        resolve(e);
      }).then((unlisten) => {
        stop = unlisten;
      });
    });
  },
  async streamChannel(cmd, args) {
    const messages = [];
    const channel = new bridge.Channel((m) => messages.push(m));
    const answer = await bridge.invoke(cmd, { ...args, onEvent: channel });
    await channel.closed;
    return { answer, messages };
  },
};
document.documentElement.dataset.ready = 'true';
