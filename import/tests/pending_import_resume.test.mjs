// The pending-import resume in a jsdom ChatGPT page just loaded after a forced import: the
// record the import left, the start delays, the freshness rule and the single failure report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONV, SHOWN_BRANCH, chatgptConversation, renderedConversation } from './conversation_shapes.mjs';
import { commands, json, providerPage, render, reported, requestedAtOf, settle } from './import_page.mjs';

const KEY = '__orvanelPendingImport';
const RESUME = render({ script: 'pending_import_resume' });
const T = 1765843200000;
const CONVERSATION_PATH = '/backend-api/conversation/' + CONV;

function record(overrides = {}) {
  return JSON.stringify(Object.assign({ service: 'chatgpt', remoteThreadId: CONV, forceReload: true, requestedAt: T }, overrides));
}

function routes(conversation = () => json(chatgptConversation())) {
  return (request) => {
    if (request.url === '/api/auth/session') return json({ accessToken: '' });
    if (request.url.startsWith(CONVERSATION_PATH)) return conversation(request);
    return null;
  };
}

async function resume(options = {}) {
  const p = providerPage(Object.assign({ url: `https://chatgpt.com/c/${CONV}`, now: T + 6000, routes: routes(),
                                         storage: { [KEY]: record() } }, options));
  p.w.eval(RESUME);
  await settle(p, () => reported(p));
  await settle(p);
  return p;
}

const finished = (p) => commands(p, 'finish_provider_thread_import');
const failed = (p) => commands(p, 'provider_import_failed');

test('a record without a service, unreadable, or not forced and for another page is left for a later load', async () => {
  const cases = [
    [`https://chatgpt.com/c/another`, record({ forceReload: false })],
    [`https://chatgpt.com/c/${CONV}`, record({ service: '' })],
    [`https://chatgpt.com/c/${CONV}`, '{not json'],
  ];
  for (const [url, stored] of cases) {
    const p = await resume({ url, storage: { [KEY]: stored } });
    assert.deepEqual(p.waits, [], url);
    assert.equal(p.calls.length, 0, url);
    assert.equal(p.w.sessionStorage.getItem(KEY), stored, url);
  }
});

// A forced sync whose load lands elsewhere ends with a status of its own, at once, instead of
// the workspace's time-out 90 s later.
const SIGN_IN_PAGE = '<main><h1>Welcome back</h1><form action="/auth/login"><input type="email" name="username">' +
  '<button type="submit">Continue</button></form></main>';
const LOGGED_OUT_HOME = '<nav><button data-testid="login-button">Log in</button><button>Sign up for free</button></nav>' +
  '<main><h1>What can I help with?</h1><textarea id="prompt-textarea"></textarea></main>';
const SIGNED_IN_HOME = '<nav><a href="/c/68f0-old">Old chat</a></nav><main><h1>What can I help with?</h1>' +
  '<div id="prompt-textarea" contenteditable="true"></div></main>';
test('a forced load that shows a sign-in page, the home page or another conversation reports why, at once', async () => {
  const signIn = 'ChatGPT asked to sign in instead of opening this conversation: sign in in the ChatGPT window, ' +
    'then sync again. The local copy is unchanged.';
  const cases = [
    ['https://chatgpt.com/auth/login?next=%2Fc%2F' + CONV, SIGN_IN_PAGE, signIn],
    ['https://chatgpt.com/', LOGGED_OUT_HOME, signIn],
    ['https://chatgpt.com/', SIGNED_IN_HOME, 'ChatGPT did not open this conversation (it showed its home page): it ' +
      'may have been deleted or moved. The local copy is unchanged.'],
    ['https://chatgpt.com/c/68f0-old', SIGNED_IN_HOME,
      'ChatGPT opened another conversation instead of this one. The local copy is unchanged.'],
  ];
  for (const [url, html, message] of cases) {
    const p = await resume({ url, html });
    assert.deepEqual(p.waits, [], url);
    assert.deepEqual(failed(p).map((c) => c.args), [{ service: 'chatgpt', remoteThreadId: CONV, message }], url);
    assert.equal(finished(p).length, 0, url);
    assert.equal(p.w.sessionStorage.getItem(KEY), null, url);
    // The delayed kick that follows into this page stands down: one status per sync.
    p.w.eval(render({ script: 'chatgpt_import', service: 'chatgpt', remoteThreadId: CONV, forceReload: true }));
    await settle(p);
    assert.equal(failed(p).length, 1, url);
    assert.equal(finished(p).length, 0, url);
  }
});

test('a page that began loading before the forced sync was asked for reports nothing and leaves the record', async () => {
  // An earlier navigation of the window ends after the sync wrote its record: the load the
  // sync started is still to come.
  const stored = record({ requestedAt: Date.now() + 60000 });
  for (const [url, html] of [['https://chatgpt.com/', SIGNED_IN_HOME], ['https://chatgpt.com/c/68f0-old', SIGNED_IN_HOME]]) {
    const p = await resume({ url, html, storage: { [KEY]: stored } });
    assert.equal(p.calls.filter((c) => c.command !== 'debug_log').length, 0, url);
    assert.equal(p.w.sessionStorage.getItem(KEY), stored, url);
  }
});

test('the start waits 5200 ms after a forced load and 2200 ms otherwise; the record goes with the post', async () => {
  for (const [forceReload, delay] of [[true, 5200], [false, 2200]]) {
    const p = await resume({ storage: { [KEY]: record({ forceReload }) } });
    assert.equal(p.waits[0], delay);
    assert.equal(finished(p).length, 1);
    const post = finished(p)[0].args;
    assert.equal(post.forceReload, forceReload);
    assert.deepEqual(post.turns.map((t) => t.plainText), SHOWN_BRANCH);
    assert.equal(p.w.sessionStorage.getItem(KEY), null);
  }
});

test('a forced record takes a capture half a second before the request, not one and a half', async () => {
  for (const [before, fromCapture] of [[500, true], [1500, false]]) {
    const p = providerPage({ url: `https://chatgpt.com/c/${CONV}`, now: T + 6000, routes: routes(),
                             storage: { [KEY]: record() } });
    const data = Object.assign(chatgptConversation(), { title: 'From the capture' });
    p.w.__orvanelCapturedConversations = { [CONV]: { capturedAt: T - before, data } };
    p.w.eval(RESUME);
    await settle(p, () => reported(p));
    assert.equal(finished(p)[0].args.title, fromCapture ? 'From the capture' : 'Harbour day', `T-${before}`);
  }
});

test('after 8 misses and no rendered messages exactly one failure is reported and the record stays', async () => {
  const p = await resume({ routes: routes(() => json({ detail: 'Not Found' }, 404, 'Not Found')) });
  await settle(p);
  assert.equal(p.requests.filter((r) => r.url.startsWith(CONVERSATION_PATH)).length, 24);
  assert.equal(p.waits.filter((ms) => ms === 750).length, 8);
  assert.equal(finished(p).length, 0);
  assert.deepEqual(failed(p).map((c) => c.args), [{
    service: 'chatgpt', remoteThreadId: CONV, message: CONVERSATION_PATH + ' -> 404 Not Found auth=cookie',
  }]);
  assert.equal(p.w.sessionStorage.getItem(KEY), record());
});

test('after 8 misses the rendered messages are posted as the fallback', async () => {
  const p = await resume({ html: renderedConversation(), routes: routes(() => 'network') });
  assert.equal(failed(p).length, 0);
  const post = finished(p)[0].args;
  assert.equal(post.title, 'Harbour day');
  assert.deepEqual(post.turns.map((t) => [t.plainText, t.source]), SHOWN_BRANCH.map((text) => [text, 'dom']));
  assert.deepEqual(post.debugInfo.selectedTail.map((t) => t.text), SHOWN_BRANCH);
  assert.equal(p.w.sessionStorage.getItem(KEY), null);
});

test('the record the forced import leaves is the one the resume reads', async () => {
  const snippet = render({ script: 'pending_snippet', service: 'chatgpt', remoteThreadId: CONV });
  const p = providerPage({ url: `https://chatgpt.com/c/${CONV}`, routes: routes() });
  p.w.eval(snippet);
  const stored = JSON.parse(p.w.sessionStorage.getItem(KEY));
  assert.deepEqual(Object.keys(stored).sort(), ['forceReload', 'remoteThreadId', 'requestedAt', 'service']);
  assert.equal(stored.forceReload, true);
  assert.equal(stored.requestedAt, requestedAtOf(snippet));
  p.clock.now = stored.requestedAt + 6000;
  p.w.eval(RESUME);
  await settle(p, () => reported(p));
  assert.equal(p.waits[0], 5200);
  assert.equal(finished(p).length, 1);
});
