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
// The relay's message as the native side reads it: one text "address\ncommand\narguments", or
// an object of the three.
function readCall(message) {
  if (typeof message !== 'string') return { ...message, packed: false };
  const a = message.indexOf('\n');
  const b = message.indexOf('\n', a + 1);
  return { url: message.slice(0, a), cmd: message.slice(a + 1, b), args: message.slice(b + 1), packed: true };
}

// relayFirst false: the page's internals come first and the relay listens only after their
// first calls, as the worlds' scripts at document start may run.
function pageWith(answer, { relayFirst = true } = {}) {
  const window = new JSDOM('<!DOCTYPE html><body></body>', {
    runScripts: 'outside-only',
    url: 'https://chatgpt.com/c/1',
  }).window;
  // jsdom leaves a message's source empty; a browser names the posting window, which the
  // scripts check.
  const posted = [];
  window.postMessage = (data) => {
    posted.push(data);
    setTimeout(() => window.dispatchEvent(new window.MessageEvent('message', { data, source: window })), 0);
  };
  const sent = [];
  const handler = {
    postMessage(message) {
      const call = readCall(message);
      sent.push(call);
      return answer(call);
    },
  };
  const addRelay = () => {
    window.webkit = { messageHandlers: { orvanel: handler } };
    window.eval(relay);
    delete window.webkit;  // the page's own world never sees the handler
  };
  if (relayFirst) addRelay();
  window.eval(internals);
  return { window, sent, posted, addRelay };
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

test('a call reaches the handler and its answer the caller without waiting for a task of their own', async () => {
  const { window, sent, posted } = pageWith((m) => Promise.resolve(m.args));
  const api = window.__ORVANEL_INTERNALS__;
  let tasks = 0;
  const ticking = setInterval(() => { tasks += 1; }, 0);
  try {
    const calls = [api.invoke('first', { n: 1 }), api.invoke('second', { n: 2 })];
    // Sent within invoke itself, in order, each as one text with its own arguments.
    assert.deepEqual(sent.map((m) => [m.cmd, m.args, m.url, m.packed]),
                     [['first', '{"n":1}', 'https://chatgpt.com/c/1', true],
                      ['second', '{"n":2}', 'https://chatgpt.com/c/1', true]]);
    const answers = await Promise.all(calls);
    assert.equal(JSON.stringify(answers), '[{"n":1},{"n":2}]');
    assert.equal(tasks, 0, 'the answers came in the same task, by promise jobs alone');
    assert.equal(posted.length, 0);
  } finally {
    clearInterval(ticking);
  }
});

test('calls made before the relay listens go as posted messages and are answered', async () => {
  const { window, sent, addRelay } = pageWith((m) => Promise.resolve(JSON.stringify(m.cmd)),
                                               { relayFirst: false });
  const api = window.__ORVANEL_INTERNALS__;
  const early = api.invoke('early', {});
  addRelay();
  const later = api.invoke('later', {});
  assert.deepEqual(await Promise.all([early, later]), ['early', 'later']);
  assert.deepEqual(sent.map((m) => m.cmd).sort(), ['early', 'later']);
});

test('a command with a line break goes as three texts, whole', async () => {
  const { window, sent } = pageWith((m) => Promise.resolve(JSON.stringify([m.cmd, m.args])));
  const r = await settle(window.__ORVANEL_INTERNALS__.invoke('echo\nquit_app', { a: 'x\ny' }));
  assert.equal(JSON.stringify(r), JSON.stringify({ ok: true, value: ['echo\nquit_app', '{"a":"x\\ny"}'] }));
  assert.equal(sent[0].packed, false);
  // Line breaks in the arguments alone still go as one text: they follow the command.
  await settle(window.__ORVANEL_INTERNALS__.invoke('echo', { a: 'x\ny' }));
  assert.equal(sent[1].packed, true);
});

test('a call or an answer forged by the page is not taken for one', async () => {
  const { window, sent } = pageWith(() => Promise.resolve('1'));
  const api = window.__ORVANEL_INTERNALS__;
  // An answer for a call never made, as an event or a message, settles nothing.
  window.dispatchEvent(new window.MessageEvent('__orvanel_answer', { data: '2', lastEventId: '+1' }));
  window.dispatchEvent(new window.MessageEvent('message', {
    data: { __orvanel: 'answer', id: 1, ok: true, value: '3' }, source: window }));
  // A call dispatched on another target never reaches the handler.
  window.document.body.dispatchEvent(new window.MessageEvent('__orvanel_call', {
    data: '{}', lastEventId: '7 from-body', bubbles: true }));
  const r = await settle(api.invoke('real', {}));
  assert.deepEqual(sent.map((m) => m.cmd), ['real']);
  assert.deepEqual(r, { ok: true, value: 1 });
});
