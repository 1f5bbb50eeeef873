// The desktop host in browser mode, driven through a real browser: the fixture program serves
// the fixture pages with the page-side bridge; the test calls commands, receives an event and a
// channel stream, and checks that requests without the right token or Host are refused.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { PATIENCE_MS } from '../../../frontend/e2e/patience.mjs';

const executable = process.env.QUILLMERE_DESKTOP_FIXTURE;
if (!executable) throw new Error('QUILLMERE_DESKTOP_FIXTURE must name the fixture program');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let host;
let pages = {};
let context;
let profile;

let home;

function startHost() {
  return new Promise((resolve, reject) => {
    const env = {
      ...process.env,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
    };
    const child = spawn(executable, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
    const urls = {};
    const timer = setTimeout(
      () => reject(new Error(`the host printed no browser_mode_ready line in ${PATIENCE_MS / 1000} s`)),
      PATIENCE_MS,
    );
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const ready = /^browser_mode_ready url=(\S+)$/.exec(line);
      const other = /^browser_mode_window label=(\S+) url=(\S+)$/.exec(line);
      if (ready) urls.main = ready[1];
      if (other) urls[other[1]] = other[2];
      if (urls.main && urls['tray-panel']) {
        clearTimeout(timer);
        resolve({ child, urls });
      }
    });
    child.on('exit', (code) => reject(new Error(`the host ended early with ${code}`)));
  });
}

async function openPage(url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  return page;
}

function rawRequest(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers }, (response) => {
      response.resume();
      response.on('end', () => resolve(response));
    });
    request.on('error', reject);
    request.end(body);
  });
}

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), 'quillmere-home-'));
  host = await startHost();
  profile = await mkdtemp(path.join(os.tmpdir(), 'quillmere-e2e-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  // Every page wait is bounded by the run's patience: a busy machine slows the host, never fails it.
  context.setDefaultTimeout(PATIENCE_MS);
  context.setDefaultNavigationTimeout(PATIENCE_MS);
  pages.main = await openPage(host.urls.main);
  pages.panel = await openPage(host.urls['tray-panel']);
});

after(async () => {
  await context?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
  if (home) await rm(home, { recursive: true, force: true });
  if (host) {
    const exited = new Promise((resolve) => host.child.on('exit', resolve));
    host.child.stdin.end();
    const code = await exited;
    assert.equal(code, 0, 'the host ends cleanly when its input closes');
  }
});

describe('browser mode', () => {
  test('the page takes its token out of the address and knows its window', async () => {
    assert.equal(await pages.main.evaluate(() => window.location.hash), '');
    assert.equal(await pages.main.evaluate(() => window.fixture.label()), 'main');
    assert.equal(await pages.panel.evaluate(() => window.fixture.label()), 'tray-panel');
    const csp = (await rawRequest(host.urls.main.split('#')[0])).headers['content-security-policy'];
    assert.match(csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+;/);
  });

  test('a command answers with its result, its rejection, or raw bytes with headers', async () => {
    const answers = await pages.main.evaluate(async () => {
      const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
      return {
        echo: await settle(window.fixture.invoke('echo', { value: { b: [1, 2], a: 'x' } })),
        fail: await settle(window.fixture.invoke('fail')),
        missing: await settle(window.fixture.invoke('echo', {})),
        unknown: await settle(window.fixture.invoke('no_such_command')),
        dropped: await settle(window.fixture.invoke('drop')),
        raw: await settle(
          window.fixture.invoke('raw_size', new Uint8Array([1, 2, 3]), { headers: { 'x-quillmere-file-name': 'YQ' } }),
        ),
        version: await settle(window.fixture.invoke('plugin:app|version')),
      };
    });
    assert.deepEqual(answers.echo, { ok: { a: 'x', b: [1, 2] } });
    assert.deepEqual(answers.fail, { error: { code: 'operationFailed' } });
    assert.deepEqual(answers.missing, {
      error: 'invalid args `value` for command `echo`: command echo missing required key value',
    });
    assert.deepEqual(answers.unknown, { error: 'command no_such_command not found' });
    assert.deepEqual(answers.dropped, { error: 'command drop ended without an answer' });
    assert.deepEqual(answers.raw, { ok: { size: 3, fileName: 'YQ', bytes: true } });
    assert.deepEqual(answers.version, { ok: '1.1.4' });
  });

  test('an event reaches the listening pages, from a command of another page', async () => {
    const listening = pages.main.evaluate(async () => {
      const events = [];
      window.__unlisten = await window.fixture.bridge.listen('fixture-event', (e) => events.push(e));
      window.__events = events;
    });
    await listening;
    await pages.panel.evaluate(() => window.fixture.invoke('emit_event', { event: 'fixture-event', payload: { n: 1 } }));
    await pages.main.waitForFunction(() => window.__events.length > 0);
    const events = await pages.main.evaluate(() => {
      window.__unlisten();
      return window.__events;
    });
    assert.deepEqual(events, [{ event: 'fixture-event', payload: { n: 1 } }]);
  });

  test('a stored setting written by one window is read by another and saved to the config folder', async () => {
    await pages.main.evaluate(async () => {
      const { store } = window.fixture.plugins;
      const rid = await store.load('settings.json');
      await store.set(rid, 'settings', { language: 'ko-KR' });
      await store.save(rid);
    });
    const read = await pages.panel.evaluate(async () => {
      const { store } = window.fixture.plugins;
      const rid = await store.load('settings.json');
      return store.get(rid, 'settings');
    });
    assert.deepEqual(read, [{ language: 'ko-KR' }, true]);
    const saved = JSON.parse(await readFile(path.join(home, 'config', 'app.quillmere.desktop', 'settings.json'), 'utf8'));
    assert.deepEqual(saved, { settings: { language: 'ko-KR' } });
    const outside = await pages.main.evaluate(() =>
      window.fixture.plugins.store.load('../escape.json').then(() => 'opened', (error) => error),
    );
    assert.equal(outside, 'store name `../escape.json` must stay inside the configuration folder');
  });

  test('a channel streams its messages in order and ends', async () => {
    const { answer, messages } = await pages.main.evaluate(() => window.fixture.streamChannel('stream', { count: 200 }));
    assert.equal(answer, 200);
    assert.deepEqual(
      messages,
      Array.from({ length: 200 }, (_, index) => ({ index })),
    );
  });

  test('another window\'s token does not carry the main window\'s grants', async () => {
    const fromPanel = await pages.panel.evaluate(() =>
      window.fixture.invoke('plugin:window|show').then(() => 'allowed', (error) => error),
    );
    assert.equal(fromPanel, 'Command plugin:window|show not allowed by ACL');
    const fromMain = await pages.main.evaluate(() =>
      window.fixture.invoke('plugin:window|show').then(() => 'allowed', (error) => error),
    );
    assert.equal(fromMain, 'allowed');
  });

  test('a reloaded page keeps its token and its events and channels work again', async () => {
    await pages.main.reload();
    await pages.main.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.equal(await pages.main.evaluate(() => window.location.hash), '');
    const result = await pages.main.evaluate(async (patience) => {
      const events = [];
      let arrived;
      const first = new Promise((resolve) => (arrived = resolve));
      await window.fixture.bridge.listen('after-reload', (e) => {
        events.push(e.payload);
        arrived();
      });
      await window.fixture.invoke('emit_event', { event: 'after-reload', payload: 'again' });
      const stream = await window.fixture.streamChannel('stream', { count: 3 });
      await Promise.race([first, new Promise((resolve) => setTimeout(resolve, patience))]);
      return { events, stream };
    }, PATIENCE_MS);
    assert.deepEqual(result.events, ['again']);
    assert.deepEqual(result.stream, { answer: 3, messages: [{ index: 0 }, { index: 1 }, { index: 2 }] });
  });

  test('the bridge orders channel messages, routes events and recovers after a reconnect', async () => {
    const page = await context.newPage();
    await page.goto(host.urls.main.split('#')[0]);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    const result = await page.evaluate(async () => {
      const { bridge } = window.fixture;
      const calls = [];
      let receive;
      let reconnect;
      bridge.setTransport({
        invoke: async (cmd, args) => {
          calls.push([cmd, JSON.parse(JSON.stringify(args))]);
          return cmd === 'plugin:event|listen' ? calls.length : null;
        },
        subscribe: (receiver) => {
          receive = receiver;
        },
        onReconnect: (handler) => {
          reconnect = handler;
        },
        windowLabel: () => 'fake-window',
      });
      const got = [];
      const channel = new bridge.Channel((message) => got.push(message));
      await bridge.invoke('start', { onEvent: channel });
      receive({ kind: 'channel', id: channel.id, index: 2, message: 'c' });
      receive({ kind: 'channel', id: channel.id, index: 0, message: 'a' });
      const early = [...got];
      receive({ kind: 'channel', id: channel.id, index: 3, end: true });
      receive({ kind: 'channel', id: channel.id, index: 1, message: 'b' });
      await channel.closed;
      receive({ kind: 'channel', id: channel.id, index: 4, message: 'after the end' });

      const heard = [];
      const unlisten = await bridge.listen('e', (event) => heard.push(event.payload));
      receive({ kind: 'event', event: 'e', payload: 1 });
      receive({ kind: 'event', event: 'other', payload: 2 });
      const open = new bridge.Channel(() => {});
      reconnect();
      await open.closed;
      await new Promise((resolve) => setTimeout(resolve, 0));
      unlisten();
      receive({ kind: 'event', event: 'e', payload: 3 });
      return { calls, early, got, heard, label: bridge.currentWindowLabel(), ref: channel.toJSON(), id: channel.id };
    });
    await page.close();
    assert.deepEqual(result.early, ['a']);
    assert.deepEqual(result.got, ['a', 'b', 'c']);
    assert.deepEqual(result.heard, [1]);
    assert.equal(result.label, 'fake-window');
    assert.equal(result.ref, `__CHANNEL__:${result.id}`);
    assert.deepEqual(result.calls, [
      ['start', { onEvent: result.ref }],
      ['plugin:event|listen', { event: 'e' }],
      ['plugin:event|listen', { event: 'e' }],
      ['plugin:event|unlisten', { event: 'e', eventId: 3 }],
    ]);
  });

  test('requests without a token or for a foreign Host are refused', async () => {
    const status = await pages.main.evaluate(async () => {
      const response = await fetch('/ipc/echo', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"value":1}',
      });
      const events = await fetch('/events');
      return [response.status, events.status];
    });
    assert.deepEqual(status, [401, 401]);
    const origin = new URL(host.urls.main).origin;
    const token = new URL(host.urls.main).hash.replace('#token=', '');
    const foreign = await rawRequest(`${origin}/ipc/echo`, {
      method: 'POST',
      headers: { Host: 'rebound.example', Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{"value":1}',
    });
    assert.equal(foreign.statusCode, 403);
  });
});
