// The bridge internals and the relay the WebKitGTK backend installs, with the native handler
// played by the test: what a page's call promise settles to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const dir = fileURLToPath(new URL('../gtk/', import.meta.url));
const internals = readFileSync(dir + 'bridge_internals.js', 'utf8');
const relay = readFileSync(dir + 'bridge_relay.js', 'utf8');

// Its own page: below the invoke function the kit fakes, the WebKit message handler itself.
// The native handler as WebKit presents it: the reply promise resolves with the JSON text of
// the answer or rejects with an Error whose message is the error text.
function pageWith(answer) {
  const window = new JSDOM('<!DOCTYPE html><body></body>', {
    runScripts: 'outside-only',
    url: 'https://chatgpt.com/c/1',
  }).window;
  // jsdom leaves a message's source empty; a browser names the posting window, which the
  // scripts check.
  window.postMessage = (data) => {
    setTimeout(() => window.dispatchEvent(new window.MessageEvent('message', { data, source: window })), 0);
  };
  const sent = [];
  window.webkit = {
    messageHandlers: {
      orvanel: {
        postMessage(message) {
          sent.push(message);
          return answer(message);
        },
      },
    },
  };
  window.eval(relay);
  delete window.webkit;  // the page's own world never sees the handler
  window.eval(internals);
  return { window, sent };
}

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error };
  }
}

test('a refused call rejects with the error text itself, not an Error object', async () => {
  const { window, sent } = pageWith((m) =>
    m.cmd === 'echo' ? Promise.resolve(JSON.stringify({ got: JSON.parse(m.args) })) :
      Promise.reject(new Error('Command ' + m.cmd + ' not allowed by ACL')));
  const api = window.__ORVANEL_INTERNALS__;

  // The page's objects belong to its own realm: compared as JSON.
  const echoed = await settle(api.invoke('echo', { a: [1, 'x'] }));
  assert.equal(JSON.stringify(echoed), JSON.stringify({ ok: true, value: { got: { a: [1, 'x'] } } }));
  assert.equal(sent[0].url, 'https://chatgpt.com/c/1');

  const refused = await settle(api.invoke('read_dropped_file', {}));
  assert.equal(refused.ok, false);
  assert.equal(typeof refused.error, 'string');
  assert.equal(refused.error, 'Command read_dropped_file not allowed by ACL');

  // Refusals made in the page itself are texts too.
  const cases = [
    [() => api.invoke(''), 'the command name must be a non-empty text'],
    [() => { const a = {}; a.self = a; return api.invoke('echo', a); }, /^the arguments cannot be written as JSON/],
  ];
  for (const [call, text] of cases) {
    const r = await settle(call());
    assert.equal(r.ok, false);
    assert.equal(typeof r.error, 'string');
    assert.match(r.error, text instanceof RegExp ? text : new RegExp('^' + text + '$'));
  }
});

test('an answer that is not JSON rejects with a text', async () => {
  const { window } = pageWith(() => Promise.resolve('{not json'));
  const r = await settle(window.__ORVANEL_INTERNALS__.invoke('x', {}));
  assert.deepEqual(r, { ok: false, error: 'the answer is not JSON' });
});
