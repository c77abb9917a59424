// The page API built from the bridge internals, and the link opener's page script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const dir = fileURLToPath(new URL('..', import.meta.url));
const pageApi = readFileSync(dir + 'page_api.js', 'utf8');
const linkOpener = readFileSync(dir + 'link_opener.js', 'utf8');

// A stand-in for the bridge the web view installs: records calls, answers from a table.
function fakeInternals(answers = {}) {
  const calls = [];
  const handlers = new Map();
  let nextId = 1;
  return {
    calls,
    handlers,
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });  // the bridge sends JSON
      const a = answers[cmd];
      if (a instanceof Error) return Promise.reject(a);
      return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
    },
    postMessage() {},
    listen(event, handler) {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    },
    unlisten(event, id) {
      handlers.delete(id);
    },
    emit(event, payload) {
      for (const [id, h] of handlers) if (h.event === event) h.handler({ event, id, payload });
    },
  };
}

// A workspace page (orvanel://) whose internals listen and emit, which no provider page has.
function pageWith(internals, ...scripts) {
  const window = new JSDOM('<!DOCTYPE html><body><a id="out" href="https://example.com/x" target="_blank"><span id="inner">go</span></a>' +
    '<a id="same" href="https://example.com/y">same</a><a id="file" href="file:///etc/passwd" target="_blank">f</a>' +
    '<a id="mail" href="mailto:a@example.com" target="_blank">m</a></body>',
  { runScripts: 'outside-only', url: 'orvanel://app/index.html' }).window;
  if (internals) window.__ORVANEL_INTERNALS__ = internals;
  for (const s of scripts) window.eval(s);
  return window;
}

test('core.invoke resolves with the answer and rejects with the error text', async () => {
  const internals = fakeInternals({ list_cached_threads: [1, 2], boom: new Error('thread_id is required') });
  const window = pageWith(internals, pageApi);
  const api = window.__ORVANEL__;
  assert.deepEqual(await api.core.invoke('list_cached_threads', { service: 'chatgpt' }), [1, 2]);
  assert.deepEqual(internals.calls[0], { cmd: 'list_cached_threads', args: { service: 'chatgpt' } });
  await assert.rejects(api.core.invoke('boom'), (err) => err === 'thread_id is required');
  assert.deepEqual(internals.calls[1].args, {});
});

test('event.listen subscribes natively first, delivers {payload}, and unlistens once', async () => {
  const internals = fakeInternals({ 'plugin:event|listen': 41 });
  const window = pageWith(internals, pageApi);
  const got = [];
  const unlisten = await window.__ORVANEL__.event.listen('provider-index-status', (e) => got.push(e));
  assert.deepEqual(internals.calls[0], { cmd: 'plugin:event|listen', args: { event: 'provider-index-status' } });
  internals.emit('provider-index-status', { service: 'chatgpt' });
  internals.emit('other-event', {});
  assert.equal(got.length, 1);
  assert.deepEqual(got[0].payload, { service: 'chatgpt' });
  unlisten();
  unlisten();
  internals.emit('provider-index-status', {});
  assert.equal(got.length, 1);
  const unlistens = internals.calls.filter((c) => c.cmd === 'plugin:event|unlisten');
  assert.deepEqual(unlistens.map((c) => c.args), [{ event: 'provider-index-status', eventId: 41 }]);
});

test('event.listen rejects with the text when subscription is refused, registering nothing', async () => {
  const internals = fakeInternals({ 'plugin:event|listen': new Error('Command plugin:event|listen not allowed by ACL') });
  const window = pageWith(internals, pageApi);
  await assert.rejects(window.__ORVANEL__.event.listen('x', () => {}),
    (e) => e === 'Command plugin:event|listen not allowed by ACL');
  assert.equal(internals.handlers.size, 0);
});

test('the plug-ins attach their page APIs under their names, in order, calling their keys', async () => {
  const internals = fakeInternals({ 'plugin:shell|open': 'opened' });
  const window = pageWith(internals, pageApi);
  const api = window.__ORVANEL__;
  assert.deepEqual(Object.keys(api), ['core', 'event', 'clipboardManager', 'shell', 'store', 'updater', 'windowState']);
  assert.equal(await api.shell.open('https://example.com/'), 'opened');
  await api.clipboardManager.writeText('hi');
  await api.store.set(3, 'k', { v: 1 });
  await api.updater.check();
  await api.windowState.saveWindowState(63);
  assert.deepEqual(internals.calls, [
    { cmd: 'plugin:shell|open', args: { path: 'https://example.com/' } },
    { cmd: 'plugin:clipboard-manager|write_text', args: { text: 'hi' } },
    { cmd: 'plugin:store|set', args: { rid: 3, key: 'k', value: { v: 1 } } },
    { cmd: 'plugin:updater|check', args: {} },
    { cmd: 'plugin:window-state|save_window_state', args: { flags: 63 } },
  ]);
});

test('without the bridge there is no page API', () => {
  const window = pageWith(null, pageApi);
  assert.equal(window.__ORVANEL__, undefined);
});

function click(window, id) {
  const event = new window.MouseEvent('click', { bubbles: true, cancelable: true });
  window.document.getElementById(id).dispatchEvent(event);
  return event;
}

test('link opener: new-window links to web and mail addresses go to the opener', async () => {
  const internals = fakeInternals();
  const window = pageWith(internals, linkOpener);
  const cases = [
    ['inner', true, 'https://example.com/x'],  // nearest link above the clicked element
    ['mail', true, 'mailto:a@example.com'],
    ['same', false, null],                    // no target "_blank"
    ['file', false, null],                    // not an openable address
  ];
  for (const [id, cancelled, path] of cases) {
    internals.calls.length = 0;
    const event = click(window, id);
    assert.equal(event.defaultPrevented, cancelled, id);
    assert.deepEqual(internals.calls, path ? [{ cmd: 'plugin:shell|open', args: { path } }] : [], id);
  }
});

test('link opener leaves clicks the page already handled', () => {
  const internals = fakeInternals();
  const window = pageWith(internals, linkOpener);
  window.document.addEventListener('click', (e) => e.preventDefault());
  click(window, 'out');
  assert.equal(internals.calls.length, 0);
});

test('link opener: a refused open is only logged', async () => {
  const internals = fakeInternals({ 'plugin:shell|open': new Error('Command plugin:shell|open not allowed by ACL') });
  const window = pageWith(internals, linkOpener);
  const logged = [];
  window.console.error = (...args) => logged.push(args.join(' '));
  assert.equal(click(window, 'out').defaultPrevented, true);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(logged.length, 1);
  assert.match(logged[0], /^\[Orvanel\] could not open link: Command plugin:shell\|open not allowed by ACL/);
});
