// The ChatGPT import script in a jsdom ChatGPT page: the captured copy, the conversation
// endpoint with its cookie and bearer requests, the rendered-page fallback and the page helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONV, SHOWN_BRANCH, chatgptConversation, renderedConversation } from './conversation_shapes.mjs';
import { commands, json, logs, providerPage, render, reported, requestedAtOf, settle } from './import_page.mjs';

const TOKEN = 'eyJhbGciOiJSUzI1NiJ9.session-token';
const CONVERSATION_PATH = '/backend-api/conversation/' + CONV;

function script({ id = CONV, forceReload = false } = {}) {
  return render({ script: 'chatgpt_import', service: 'chatgpt', remoteThreadId: id, forceReload });
}

// The service's answers: the session (with or without a token) and the conversation, which
// `conversation(request)` may replace.
function chatgptRoutes({ token = TOKEN, conversation = () => json(chatgptConversation()) } = {}) {
  return (request) => {
    const url = new URL(request.url, 'https://chatgpt.com');
    if (url.pathname === '/api/auth/session') {
      return json(token ? { user: { id: 'user-1' }, expires: '2026-01-15T00:00:00.000Z', accessToken: token }
        : { WARNING_BANNER: 'x' });
    }
    if (url.pathname === CONVERSATION_PATH) return conversation(request);
    return null;
  };
}

function page(options = {}) {
  return providerPage(Object.assign({ url: `https://chatgpt.com/c/${CONV}` }, options));
}

const finished = (p) => commands(p, 'finish_provider_thread_import');
const failed = (p) => commands(p, 'provider_import_failed');
const conversationRequests = (p) => p.requests.filter((r) => r.url.startsWith(CONVERSATION_PATH));

async function run(p, text) {
  p.w.eval(text);
  await settle(p, () => reported(p));
  await settle(p);
}

test('a capture younger than 30 s is imported; one exactly 30 s old sends the script to the endpoint', async () => {
  for (const [age, fromCapture] of [[29999, true], [30000, false]]) {
    const p = page({ routes: chatgptRoutes() });
    const data = chatgptConversation();
    data.title = 'From the capture';
    p.w.__orvanelCapturedConversations = { [CONV]: { url: CONVERSATION_PATH, capturedAt: p.clock.now - age, data } };
    await run(p, script());
    assert.equal(finished(p).length, 1, `age ${age}`);
    const post = finished(p)[0].args;
    assert.equal(post.title, fromCapture ? 'From the capture' : 'Harbour day', `age ${age}`);
    assert.equal(conversationRequests(p).length, fromCapture ? 0 : 1, `age ${age}`);
    assert.deepEqual(post.turns.map((t) => t.plainText), SHOWN_BRANCH);
    assert.equal(post.forceReload, false);
    assert.ok(!('silent' in post));
  }
});

test('a forced import takes a capture from one second before the request, not earlier', async () => {
  const text = script({ forceReload: true });
  const requestedAt = requestedAtOf(text);
  assert.ok(requestedAt > 0);
  for (const [before, fromCapture] of [[1000, true], [1001, false]]) {
    const p = page({ routes: chatgptRoutes(), now: requestedAt + 5000 });
    const data = Object.assign(chatgptConversation(), { title: 'From the capture' });
    p.w.__orvanelCapturedConversations = { [CONV]: { capturedAt: requestedAt - before, data } };
    await run(p, text);
    assert.equal(finished(p)[0].args.title, fromCapture ? 'From the capture' : 'Harbour day', `T-${before}`);
    assert.equal(finished(p)[0].args.forceReload, true);
  }
});

test('a cookie request answered 401 is followed by the bearer request, whose answer is imported', async () => {
  const p = page({
    routes: chatgptRoutes({ conversation: (r) => (r.headers.authorization === 'Bearer ' + TOKEN
      ? json(chatgptConversation()) : json({ detail: 'Unauthorized' }, 401, 'Unauthorized')) }),
  });
  await run(p, script());
  const asked = conversationRequests(p);
  assert.deepEqual(asked.map((r) => [r.url, r.headers.authorization || 'cookie']), [
    [CONVERSATION_PATH + '?message_limit=100000', 'cookie'],
    [CONVERSATION_PATH + '?message_limit=100000', 'Bearer ' + TOKEN],
  ]);
  for (const r of asked) {
    assert.equal(r.init.credentials, 'include');
    assert.equal(r.init.cache, 'no-store');
    assert.equal(r.headers['cache-control'], 'no-cache');
  }
  const post = finished(p)[0].args;
  assert.deepEqual(post.turns.map((t) => [t.role, t.plainText, t.source, t.sourceNodeId]), [
    ['user', 'What harbour is this?', 'json_mapping', 'n-u1'],
    ['assistant', 'It looks like Porto.', 'json_mapping', 'n-a1'],
    ['user', 'Plan a day in Porto', 'json_mapping', 'n-u2b'],
    ['assistant', 'Ribeira, then the Livraria Lello.', 'json_mapping', 'n-a2b'],
  ]);
  assert.deepEqual(post.turns[0].assetPointers, ['file-Harbour1']);
  assert.equal(post.debugInfo.selectedBy, 'branch');
  // The token never leaves the page.
  assert.ok(!JSON.stringify(p.calls).includes(TOKEN));
});

test('every request failing on a page of another conversation ends in one failure and no page read', async () => {
  const p = page({
    url: 'https://chatgpt.com/c/another-conversation',
    html: renderedConversation(['Another question', 'Another answer']),
    routes: chatgptRoutes({ token: '', conversation: () => json({ detail: 'Not Found' }, 404, 'Not Found') }),
  });
  await run(p, script());
  // Without a token, three requests an attempt; six attempts.
  assert.equal(conversationRequests(p).length, 18);
  assert.equal(p.waits.filter((ms) => ms === 750).length, 6);
  assert.equal(finished(p).length, 0);
  assert.deepEqual(failed(p).map((c) => c.args), [{
    service: 'chatgpt', remoteThreadId: CONV,
    message: CONVERSATION_PATH + ' -> 404 Not Found auth=cookie. The thread page did not expose importable rendered messages yet.',
  }]);
  assert.ok(logs(p).includes('[provider-import-json] attempt 6 failed for ' + CONV + ': ' +
    CONVERSATION_PATH + ' -> 404 Not Found auth=cookie'));
});

test('a conversation shown inside a project folder counts as shown: its rendered messages are the fallback', async () => {
  const p = page({
    url: `https://chatgpt.com/g/g-p-68ab12cd34ef-trips/c/${CONV}`,
    html: renderedConversation(),
    routes: chatgptRoutes({ conversation: () => json({ detail: 'error' }, 500, 'Internal Server Error') }),
  });
  await run(p, script());
  assert.equal(failed(p).length, 0);
  const post = finished(p)[0].args;
  assert.equal(post.title, 'Harbour day');
  assert.deepEqual(post.turns.map((t) => [t.role, t.plainText, t.source]),
    SHOWN_BRANCH.map((text, i) => [i % 2 ? 'assistant' : 'user', text, 'dom']));
  assert.equal(post.debugInfo.selectedBy, 'dom-fallback');
  assert.equal(post.debugInfo.selectedTurns, 4);
});

test('bad answers end in the failure text and post no turns', async () => {
  const cases = [
    ['malformed JSON', () => new Response('{"mapping": {', { status: 200, statusText: 'OK' }), /JSON|Unexpected|Unterminated/],
    ['an empty conversation', () => json({ title: 'Empty', mapping: { root: { id: 'root', parent: null, children: [] } }, current_node: 'root' }),
      /^No importable turns were returned for this thread\.\. The thread page/],
    ['a network failure', () => 'network', /^Load failed\. The thread page/],
  ];
  for (const [name, answer, message] of cases) {
    const p = page({ url: 'https://chatgpt.com/', routes: chatgptRoutes({ conversation: answer }) });
    await run(p, script());
    assert.equal(finished(p).length, 0, name);
    assert.equal(failed(p).length, 1, name);
    assert.match(failed(p)[0].args.message, message, name);
  }
});

test('the script installs the page helpers beside the members already there', async () => {
  const p = page({ routes: chatgptRoutes() });
  const rename = () => true;
  p.w.__orvanel = { renameConversation: rename };
  await run(p, script());
  const api = p.w.__orvanel;
  assert.equal(api.renameConversation, rename);
  assert.equal(api.ensureWorkspace, api.ensureProject);
  assert.equal(api.assignConversationToWorkspace, api.assignConversationToProject);
  assert.equal(await api.getAccessToken(), TOKEN);
  p.requests.length = 0;
  await assert.rejects(api.assignConversationToProject('a/b', 'g-p-1'), /assignConversationToProject failed: 404/);
  assert.equal(p.requests[1].url, '/backend-api/conversation/a%2Fb');
  assert.equal(p.requests[1].headers.authorization, 'Bearer ' + TOKEN);
});

test('a capture refused before the import ran is reported as a failure; a refused outcome is not', async () => {
  const cases = [
    ['invalid args `turns` for command `finish_provider_thread_import`: element 2: `role` must be a text', true],
    ['page call too large', true],
    ['Sync was not applied because ChatGPT returned a different conversation branch.', false],
  ];
  for (const [refusal, reportedToo] of cases) {
    const p = page({ routes: chatgptRoutes() });
    const invoke = p.w.__ORVANEL__.core.invoke;
    p.w.__ORVANEL__.core.invoke = async (command, args) => {
      await invoke(command, args);
      if (command === 'finish_provider_thread_import') throw new Error(refusal);
      return null;
    };
    await run(p, script());
    await settle(p, () => failed(p).length > 0, 200);
    assert.equal(finished(p).length, 1, refusal);
    assert.deepEqual(failed(p).map((c) => c.args.message), reportedToo ? ['Import refused: ' + refusal] : [], refusal);
  }
});

// A long conversation of generated pictures in the service's shape: each question, the hidden
// call to the image tool, the tool message with the picture, then a sentence.
function picturesConversation(count) {
  const mapping = { 'client-created-root': { id: 'client-created-root', message: null, parent: null, children: [] } };
  let last = 'client-created-root';
  const add = (id, message) => {
    mapping[last].children.push(id);
    mapping[id] = { id, message, parent: last, children: [] };
    last = id;
  };
  const msg = (id, role, parts, time, extra = {}) => Object.assign({
    id, author: { role, name: null, metadata: {} }, create_time: time, update_time: null,
    content: { content_type: 'text', parts }, status: 'finished_successfully', end_turn: null, weight: 1,
    metadata: {}, recipient: 'all', channel: null,
  }, extra);
  for (let n = 1; n <= count; n += 1) {
    const at = 1745000000 + n * 60;
    add('u' + n, msg('u' + n, 'user', ['Draw picture ' + n], at + 0.5));
    add('c' + n, msg('c' + n, 'assistant', ['{"prompt":"picture"}'], at + 1,
      { recipient: 't2uay3k.sj1i4kz', content: { content_type: 'code', language: 'unknown', text: '{}' } }));
    add('t' + n, msg('t' + n, 'tool', [{ content_type: 'image_asset_pointer', asset_pointer: `sediment://file_${n}`,
      size_bytes: 2351822, width: 1024, height: 1024, fovea: null, metadata: { dalle: { gen_id: 'g' + n } } }], at + 20,
    { author: { role: 'tool', name: 't2uay3k.sj1i4kz', metadata: {} }, content: { content_type: 'multimodal_text', parts: [
      { content_type: 'image_asset_pointer', asset_pointer: `sediment://file_${n}`, size_bytes: 2351822 }] } }));
    add('a' + n, msg('a' + n, 'assistant', ['Picture ' + n + '.'], at + 21));
  }
  return { title: 'Many pictures', create_time: 1745000000.1, update_time: 1745999999.2, mapping,
           moderation_results: [], current_node: last, conversation_id: CONV };
}

const PNG_SIGNATURE = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

test('every picture of a long conversation is fetched, and the ones that could not be are counted', async () => {
  for (const failing of [[], [3, 77, 149]]) {
    let p = null;
    const service = chatgptRoutes({ conversation: () => json(picturesConversation(150)) });
    p = page({ routes: (request) => {
      const url = new URL(request.url, 'https://chatgpt.com');
      const file = /^\/backend-api\/files\/download\/file_(\d+)$/.exec(url.pathname);
      if (file) {
        if (failing.includes(Number(file[1]))) return json({ detail: 'File not found' }, 404, 'Not Found');
        return json({ status: 'success', download_url: 'https://files.oaiusercontent.com/' + file[1], file_name: 'p.png' });
      }
      if (url.hostname === 'files.oaiusercontent.com') {
        return { ok: true, status: 200, blob: async () => new p.w.Blob([new p.w.Uint8Array(PNG_SIGNATURE), 'IHDR'], { type: 'image/png' }) };
      }
      return service(request);
    } });
    // The page decodes what is a picture; jsdom draws nothing, so the bytes themselves are kept.
    p.w.createImageBitmap = async (blob) => {
      const head = new Uint8Array(await blob.arrayBuffer()).slice(0, 8);
      if (head.some((b, i) => b !== PNG_SIGNATURE[i])) throw new Error('The source image could not be decoded.');
      return { width: 1024, height: 1024, close() {} };
    };
    await run(p, script());
    const post = finished(p)[0].args;
    const replies = post.turns.filter((t) => t.role === 'assistant');
    assert.equal(replies.length, 150);
    const without = replies.map((t, i) => (t.imageUrls.length ? 0 : i + 1)).filter(Boolean);
    assert.deepEqual(without, failing, `failing ${failing}`);
    assert.ok(replies.every((t) => t.imageUrls.every((u) => u.startsWith('data:image/png;base64,'))));
    assert.deepEqual([post.debugInfo.picturesAsked, post.debugInfo.picturesNotFetched], [150, failing.length]);
  }
});

test('the import carries the conversation time of its answer', async () => {
  const p = page({ routes: chatgptRoutes({ conversation: () => json(picturesConversation(1)) }) });
  await run(p, script());
  assert.equal(finished(p)[0].args.updatedAt, 1745999999200);
});

// The creation time (float seconds in the answer) goes along as milliseconds; an answer whose
// create_time is null, as some are, sends none rather than a made-up time.
test('the import carries the time the conversation was made, only when the answer gives one', async () => {
  const cases = [[1765843000.1, 1765843000100], [null, undefined]];
  for (const [createTime, expected] of cases) {
    const data = chatgptConversation();
    data.create_time = createTime;
    const p = page({ routes: chatgptRoutes({ conversation: () => json(data) }) });
    await run(p, script());
    const args = finished(p)[0].args;
    assert.equal(args.createdAt, expected, `create_time ${createTime}`);
    assert.equal('createdAt' in args, expected !== undefined);
  }
});
