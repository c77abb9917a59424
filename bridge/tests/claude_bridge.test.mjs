// The Claude bridge script in a jsdom page on the Claude origin, against a fixture of the web
// API it calls, answering in the shapes the real service uses. The script is built by the
// program's own C++ (orv_render_claude_bridge), so the tests run the text the page would get.
// Clocks and timers are the test's: no test waits for real time to pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { json, providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

const renderScript = renderTool('bridge', 'orv_render_claude_bridge');

const ROOT = '00000000-0000-4000-8000-000000000000';
const ORG = 'b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30';
const CONV = '7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60';
const ATTEMPT = 'bridge_attempt_1765843200000_k3x9qz';
const STALLED = 'Claude stopped responding (stream stalled). Please try again.';

function render(payload) {
  const request = Object.assign({
    threadId: 'thread_1', message: 'Hello Claude', attemptId: ATTEMPT,
    targetRemoteThreadId: null, startNewChat: true, editNodeId: null, attachmentCount: 0,
  }, payload);
  return renderScript(request);
}

// Organisations: an integer `id` beside the text `uuid`; the first has no capabilities.
const ORGANIZATIONS = [
  { id: 40211, uuid: '0d3c5b7a-0000-4000-8000-00000000aaaa', name: 'old@example.com',
    capabilities: [], settings: {}, created_at: '2023-07-11T09:12:44.101223+00:00' },
  { id: 40212, uuid: ORG, name: 'me@example.com', capabilities: ['claude_max', 'chat'],
    rate_limit_tier: 'default_claude_max_20x', settings: { claude_console_privacy: null } },
];

const H1 = '5a1f0c3e-1111-4b2a-9c3d-000000000001';
const A1 = '5a1f0c3e-1111-4b2a-9c3d-000000000002';
const H2 = '5a1f0c3e-1111-4b2a-9c3d-000000000003';
const A2 = '5a1f0c3e-1111-4b2a-9c3d-000000000004';

// A conversation tree: `text` is empty on every message, the words are in `content` blocks.
function tree(overrides = {}) {
  const message = (uuid, parent, sender, index, words) => ({
    uuid, text: '', sender, index, parent_message_uuid: parent,
    content: [{ start_timestamp: '2025-11-02T10:00:01.000000Z', stop_timestamp: null, type: 'text',
                text: words, citations: [] }],
    created_at: '2025-11-02T10:00:00.218061+00:00', updated_at: '2025-11-02T10:00:05.1Z',
    truncated: false, attachments: [], files: [], files_v2: [], sync_sources: [],
  });
  return Object.assign({
    uuid: CONV, name: 'Plans', summary: '', model: 'claude-opus-4-1-20250805',
    created_at: '2025-11-02T10:00:00.218061+00:00', updated_at: '2025-11-02T10:04:00Z',
    settings: { preview_feature_uses_artifacts: true }, is_starred: false,
    current_leaf_message_uuid: A2,
    chat_messages: [
      message(H1, ROOT, 'human', 0, 'First question'),
      message(A1, H1, 'assistant', 1, ' First answer'),
      message(H2, A1, 'human', 2, 'Second question'),
      message(A2, H2, 'assistant', 3, ' Second answer'),
    ],
  }, overrides);
}

// The event stream of one reply, as the service writes it: `event:` lines, `: ping` comments,
// a thinking block and a tool_use block between the text, message_limit near the end.
function sse(...events) {
  return events.map((e) => (typeof e === 'string' ? e + '\n' :
    `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`)).join('');
}
const start = (uuid = 'c0ffee00-aaaa-4bbb-8ccc-000000000009') => ({
  type: 'message_start',
  message: { id: 'chatcompl_01XyZ', type: 'message', role: 'assistant', model: '', uuid,
             parent_uuid: H2, content: [], stop_reason: null, stop_sequence: null,
             trace_id: 'e9c1' },
});
const textDelta = (text, index = 0) => ({ type: 'content_block_delta', index,
                                          delta: { type: 'text_delta', text } });
const blockStart = (index, block) => ({ type: 'content_block_start', index,
                                        content_block: block });
const blockStop = (index) => ({ type: 'content_block_stop', index,
                                stop_timestamp: '2025-11-02T10:05:00.5Z' });
const ending = [
  { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null } },
  { type: 'message_limit', message_limit: { type: 'within_limit', resetsAt: null,
                                            remaining: null, perModelLimit: null } },
  { type: 'message_stop' },
];

// A reply stream the test feeds by hand; it stays open until closed (or cancelled).
function feed() {
  let controller;
  const encoder = new TextEncoder();
  const stream = new ReadableStream({ start(c) { controller = c; } });
  return {
    stream,
    cancelled: false,
    push(part) { controller.enqueue(typeof part === 'string' ? encoder.encode(part) : part); },
    close() { controller.close(); },
  };
}

// The Claude web API as far as the script uses it. `answers` replaces a route's answers in
// order: a number is that status with an error body, 'network' a failed fetch, a function is
// called with the request.
function claudeApi(w, { answers = {}, conversation = tree(), latest, stream, onRequest } = {}) {
  const requests = [];
  const queues = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, [...v]]));
  let nextFile = 0;
  const routes = [
    ['organizations', 'GET', /^\/api\/organizations$/, () => json(ORGANIZATIONS)],
    ['latest', 'GET', /^\/api\/organizations\/[^/]+\/chat_conversations\?limit=1$/,
     () => json(latest || [{ uuid: 'older', name: 'Older', model: 'claude-sonnet-4-5-20250929',
                             updated_at: '2025-11-01T08:00:00Z' }])],
    ['create', 'POST', /^\/api\/organizations\/[^/]+\/chat_conversations$/,
     (r) => json(Object.assign({ created_at: '2025-11-02T10:00:00Z', model: null },
                               JSON.parse(r.body)), 201)],
    ['tree', 'GET',
     /^\/api\/organizations\/[^/]+\/chat_conversations\/[^/?]+\?tree=True&rendering_mode=messages$/,
     () => json(conversation)],
    ['upload', 'POST', /^\/api\/organizations\/[^/]+\/conversations\/[^/]+\/wiggle\/upload-file$/,
     () => json({ success: true, file_uuid: `file-${++nextFile}`, file_name: 'x',
                  file_kind: 'document', size_bytes: 3 })],
    ['completion', 'POST', /^\/api\/organizations\/[^/]+\/chat_conversations\/[^/]+\/completion$/,
     () => new Response(stream ? stream.stream : sse(start(), textDelta('Hi'), ...ending), {
       status: 200, headers: { 'content-type': 'text/event-stream; charset=utf-8' } })],
  ];
  w.fetch = async (url, init = {}) => {
    const text = String(url);
    if (text.startsWith('data:')) {
      const [, type, base64] = /^data:([^;,]*);base64,(.*)$/.exec(text) || [];
      if (base64 === undefined) throw new TypeError('bad data URL');
      return { blob: async () => new w.Blob([Buffer.from(base64, 'base64')], { type }) };
    }
    const method = init.method || 'GET';
    const route = routes.find(([, m, re]) => m === method && re.test(text));
    const request = { route: route ? route[0] : 'unknown', method, path: text, init,
                      body: init.body };
    requests.push(request);
    if (onRequest) onRequest(request, requests);
    if (!route) return json({ type: 'error', error: { type: 'not_found_error' } }, 404);
    const queued = queues[route[0]] && queues[route[0]].shift();
    if (queued === 'network') throw new TypeError('Load failed');
    if (typeof queued === 'number') {
      return json({ type: 'error', error: { type: 'api_error', message: 'status ' + queued } },
                  queued);
    }
    if (typeof queued === 'function') return queued(request);
    return route[3](request);
  };
  return requests;
}

// A Claude page of the shared kit with the test's clock and timers; the Claude API answers
// its fetches. `clickNoted` is what note_provider_send_click answers (default true; a function
// is called, and may throw).
function claudePage({ url = 'https://claude.ai/new', attachments = [], api = {}, clickNoted = true } = {}) {
  const p = providerPage({ url, now: 1765843200000, timers: 'soon', answer: (command) => {
    if (command === 'take_bridge_attachments') return attachments;
    if (command === 'note_provider_send_click') {
      return typeof clickNoted === 'function' ? clickNoted() : clickNoted;
    }
    return null;
  } });
  const { w, clock, waits, calls, errors } = p;
  const intervals = [];
  w.setInterval = (fn, ms) => { const t = { fn, ms, cleared: false }; intervals.push(t); return t; };
  w.clearInterval = (t) => { if (t) t.cleared = true; };
  const requests = claudeApi(w, api);
  const cancel = () => {
    w.__orvanelCanceledBridgeAttempts = w.__orvanelCanceledBridgeAttempts || new w.Set();
    w.__orvanelCanceledBridgeAttempts.add(ATTEMPT);
  };
  return { w, clock, waits, intervals, calls, requests, errors, cancel };
}

const REPORTS = ['provider_bridge_status', 'provider_bridge_failed', 'stream_provider_bridge_turn',
                 'finish_provider_bridge_turn', 'import_provider_thread'];
const reports = (p) => p.calls.filter((c) => REPORTS.includes(c.command));
const logs = (p) => p.calls.filter((c) => c.command === 'debug_log').map((c) => c.args.message);
const ended = (p) => p.calls.some((c) => c.command === 'finish_provider_bridge_turn' ||
  c.command === 'provider_bridge_failed' ||
  (c.command === 'provider_bridge_status' && !['timing', 'accepted'].includes(c.args.status)));
const ACCEPTED = { command: 'provider_bridge_status', args: {
  threadId: 'thread_1', service: 'claude', status: 'accepted',
  message: 'Prompt accepted by Claude. Waiting for the reply...', attemptId: ATTEMPT } };

// Lets the page's promises run until `done` holds, or until nothing has moved for a while.
async function until(p, done = () => false) {
  let seen = -1;
  let still = 0;
  while (!done()) {
    await new Promise((resolve) => setImmediate(resolve));
    const moved = p.calls.length + p.requests.length;
    still = moved === seen ? still + 1 : 0;
    seen = moved;
    if (still > 50) return;
  }
}

async function runScript(payload, options) {
  const p = claudePage(options);
  p.w.eval(render(payload));
  await until(p, () => ended(p));
  await until(p);
  return p;
}

test('a send to a new conversation streams, finishes and reads only the text deltas', async () => {
  const reply = feed();
  const p = claudePage({ api: { stream: reply } });
  p.w.eval(render({ message: 'Plan the trip: "Rome" </script>' }));
  await until(p, () => p.requests.some((r) => r.route === 'completion'));

  // The organisation with capabilities, by its uuid; the model of the latest conversation.
  assert.deepEqual(p.requests.map((r) => [r.method, r.route]), [
    ['GET', 'organizations'], ['GET', 'latest'], ['POST', 'create'], ['POST', 'completion']]);
  const create = p.requests[2];
  assert.equal(create.path, `/api/organizations/${ORG}/chat_conversations`);
  const { uuid } = JSON.parse(create.body);
  assert.match(uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(JSON.parse(create.body), { uuid, name: '' });
  // The click note names the new conversation, so a kill before the finish leaves the thread bound.
  assert.deepEqual(p.calls.filter((call) => call.command === 'note_provider_send_click').map((call) => call.args),
                   [{ threadId: 'thread_1', service: 'claude', attemptId: ATTEMPT, remoteThreadId: uuid }]);
  const completion = p.requests[3];
  assert.equal(completion.path, `/api/organizations/${ORG}/chat_conversations/${uuid}/completion`);
  assert.equal(completion.init.headers.accept, 'text/event-stream');
  assert.equal(completion.init.credentials, 'include');
  assert.deepEqual(JSON.parse(completion.body), {
    prompt: 'Plan the trip: "Rome" </script>', parent_message_uuid: ROOT,
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC', locale: 'en-US',
    rendering_mode: 'messages', model: 'claude-sonnet-4-5-20250929',
  });

  // The stream arrives in pieces cut mid-line and mid-character.
  const first = sse(start('c0ffee00-aaaa-4bbb-8ccc-00000000beef'), ': ping - 2025-11-02 10:05:00',
                    blockStart(0, { type: 'thinking', thinking: '' }),
                    { type: 'content_block_delta', index: 0,
                      delta: { type: 'thinking_delta', thinking: 'The user wants' } },
                    blockStop(0), blockStart(1, { type: 'text', text: '', citations: [] }),
                    textDelta(' Day one: Colosseum ', 1));
  reply.push(first.slice(0, 40));
  reply.push(first.slice(40));
  await until(p, () => reports(p).length === 2);
  const bytes = new TextEncoder().encode(sse(textDelta('\u{1F3DB}\uFE0F', 1)));
  p.clock.now += 200;  // within 450 ms of the first partial: no report
  reply.push(bytes.slice(0, 70));
  reply.push(bytes.slice(70));
  reply.push(sse(blockStop(1),
                 blockStart(2, { type: 'tool_use', id: 'toolu_01', name: 'web_search', input: {} }),
                 { type: 'content_block_delta', index: 2,
                   delta: { type: 'input_json_delta', partial_json: '{"query": "Rome' } },
                 { type: 'content_block_delta', index: 2,
                   delta: { type: 'input_json_delta', partial_json: ' weather"}' } },
                 blockStop(2), 'data: not json', 'event: ping', 'data: {"type": "ping"}', ''));
  await until(p);
  assert.equal(reports(p).length, 2);
  p.clock.now += 300;  // 500 ms after the first partial
  reply.push(sse(blockStart(3, { type: 'text', text: '' }), textDelta('and Trastevere.', 3),
                 ...ending));
  // A last line that never gets its line feed is not handled.
  reply.push('data: ' + JSON.stringify(textDelta(' (cut)', 3)));
  reply.close();
  await until(p, () => ended(p));

  const text = ' Day one: Colosseum \u{1F3DB}\uFE0Fand Trastevere.';
  assert.deepEqual(reports(p), [
    ACCEPTED,
    { command: 'stream_provider_bridge_turn',
      args: { threadId: 'thread_1', service: 'claude', attemptId: ATTEMPT,
              assistantText: ' Day one: Colosseum ', isFinal: false } },
    { command: 'stream_provider_bridge_turn',
      args: { threadId: 'thread_1', service: 'claude', attemptId: ATTEMPT, assistantText: text,
              isFinal: false } },
    { command: 'finish_provider_bridge_turn',
      args: { threadId: 'thread_1', service: 'claude', attemptId: ATTEMPT, assistantText: text,
              remoteThreadId: uuid, sourceNodeId: 'c0ffee00-aaaa-4bbb-8ccc-00000000beef' } },
  ]);
  assert.deepEqual(logs(p), [
    `[claude-bridge] send conv=${uuid} parent=${ROOT} model=claude-sonnet-4-5-20250929 new=true edit=`,
    '[claude-bridge] completion status=200 ct=text/event-stream; charset=utf-8',
    '[claude-bridge] stream done types=[message_start,content_block_start,content_block_delta,' +
      `content_block_stop,ping,message_delta,message_limit,message_stop] chars=${text.length} edit=`,
    `[claude-bridge] captured ${text.length} chars, conv=${uuid}`,
  ]);
  assert.equal(p.intervals.length, 1);
  assert.equal(p.intervals[0].ms, 5000);
  assert.equal(p.intervals[0].cleared, true);
});

test('a send to an existing conversation follows the leaf; 21 attachments go up as 20', async () => {
  const attachments = Array.from({ length: 21 }, (_, i) => ({
    name: i === 0 ? '' : `notes-${i}.txt`, mimeType: 'text/plain',
    dataUrl: i === 3 ? 'not a data url' : `data:text/plain;base64,${Buffer.from(`n${i}`).toString('base64')}`,
  }));
  const p = await runScript(
    { targetRemoteThreadId: CONV, startNewChat: false, attachmentCount: 21 },
    { attachments, api: { answers: { upload: [null, null, 500] } } });

  assert.deepEqual(p.calls.filter((c) => c.command === 'take_bridge_attachments'),
                   [{ command: 'take_bridge_attachments', args: { attemptId: ATTEMPT } }]);
  const uploads = p.requests.filter((r) => r.route === 'upload');
  assert.equal(uploads.length, 19);  // the 4th attachment's data could not be read
  assert.equal(uploads[0].path, `/api/organizations/${ORG}/conversations/${CONV}/wiggle/upload-file`);
  const file = uploads[0].body.get('file');
  assert.equal(file.name, 'file');
  assert.equal(await file.text(), 'n0');
  assert.equal(uploads[18].body.get('file').name, 'notes-19.txt');
  const body = JSON.parse(p.requests.find((r) => r.route === 'completion').body);
  assert.equal(body.parent_message_uuid, A2);
  assert.equal(body.model, 'claude-opus-4-1-20250805');
  // The third upload failed; the others are in order.
  assert.equal(body.files.length, 18);
  assert.deepEqual(body.files.slice(0, 3), ['file-1', 'file-2', 'file-3']);
  assert.equal(body.files.at(-1), 'file-18');
  assert.deepEqual(p.requests.map((r) => r.route).filter((r) => r !== 'upload'),
                   ['organizations', 'tree', 'completion']);
  const lines = logs(p);
  assert.ok(lines.includes('[claude-bridge] capping 21 attachments to 20'));
  assert.ok(lines.includes('[claude-bridge] upload failed 500'));
  assert.ok(lines.includes('[claude-bridge] upload err no data URL for notes-3.txt'));
  assert.ok(lines.includes('[claude-bridge] uploaded file -> file-1'));
  assert.ok(lines.includes('[claude-bridge] uploaded notes-1.txt -> file-2'));
  assert.equal(reports(p).at(-1).command, 'finish_provider_bridge_turn');
  assert.equal(reports(p).at(-1).args.remoteThreadId, CONV);
});

test('a target that is missing or local creates a conversation, even without startNewChat', async () => {
  for (const target of [null, '', 'local-thread_1']) {
    const p = await runScript({ targetRemoteThreadId: target, startNewChat: false });
    assert.deepEqual(p.requests.map((r) => r.route),
                     ['organizations', 'latest', 'create', 'completion'], String(target));
  }
  // The latest conversation's model is only a wish: a failed read leaves it out.
  const p = await runScript({}, { api: { answers: { latest: [404] } } });
  assert.equal(JSON.parse(p.requests.at(-1).body).model, undefined);
  assert.equal(reports(p).at(-1).command, 'finish_provider_bridge_turn');
});

test('ids in request paths stay one segment each', async () => {
  const org = [{ id: 7, uuid: 'org/../7 x', capabilities: ['chat'] }];
  const p = await runScript({ targetRemoteThreadId: 'conv/../x?y#z', startNewChat: false },
                            { api: { answers: { organizations: [() => json(org)] } } });
  assert.deepEqual(p.requests.slice(1).map((r) => r.path), [
    '/api/organizations/org%2F..%2F7%20x/chat_conversations/conv%2F..%2Fx%3Fy%23z?tree=True&rendering_mode=messages',
    '/api/organizations/org%2F..%2F7%20x/chat_conversations/conv%2F..%2Fx%3Fy%23z/completion',
  ]);
  // An organisation with only its integer id is addressed by that.
  const byId = await runScript({}, { api: { answers: { organizations: [() => json([{ id: 40212, capabilities: [] }])] } } });
  assert.equal(byId.requests[1].path, '/api/organizations/40212/chat_conversations?limit=1');
});

test('an edit posts a sibling of the edited message, then asks for an import and reports done', async () => {
  const reply = sse(start(), blockStart(0, { type: 'text', text: '' }), textDelta(' Revised.'),
                    ...ending);
  for (const stream of [reply, sse(start(), ...ending)]) {  // an empty reply ends the same way
    const p = await runScript(
      { attemptId: ATTEMPT, targetRemoteThreadId: CONV, startNewChat: false, editNodeId: H2,
        message: 'Second question, better' },
      { api: { answers: { completion: [() => new Response(stream, { status: 200,
                 headers: { 'content-type': 'text/event-stream' } })] } } });
    const body = JSON.parse(p.requests.find((r) => r.route === 'completion').body);
    assert.equal(body.parent_message_uuid, A1);
    assert.equal(body.prompt, 'Second question, better');
    assert.deepEqual(reports(p), [
      ACCEPTED,
      { command: 'import_provider_thread', args: { service: 'claude', remoteThreadId: CONV } },
      { command: 'provider_bridge_status',
        args: { threadId: 'thread_1', service: 'claude', status: 'done', message: 'Edit applied.',
                attemptId: ATTEMPT } },
    ]);
    assert.ok(logs(p)[0].endsWith(` new=false edit=${H2}`));
  }
  // The tree may come as `messages` instead of `chat_messages`.
  const old = tree();
  const p = await runScript(
    { targetRemoteThreadId: CONV, startNewChat: false, editNodeId: H1 },
    { api: { conversation: Object.assign(tree(), { chat_messages: undefined, messages: old.chat_messages }) } });
  assert.equal(JSON.parse(p.requests.at(-1).body).parent_message_uuid, ROOT);
});

test('an edit without a usable message id fails and posts nothing', async () => {
  const cases = [
    [{ attemptId: 'edit_attempt_1765843200000', editNodeId: null },
     'Edit error: the edited message has no Claude message id.', []],
    [{ attemptId: 'edit_attempt_1765843200000', editNodeId: '' },
     'Edit error: the edited message has no Claude message id.', []],
    [{ editNodeId: 'ffffffff-0000-4000-8000-00000000dead' },
     'Edit error: the edited message was not found in the Claude conversation.',
     ['organizations', 'tree']],
    [{ editNodeId: H2, targetRemoteThreadId: 'local-thread_1' },
     'Edit error: this thread has no Claude conversation to edit.', []],
  ];
  for (const [payload, message, routes] of cases) {
    const attemptId = payload.attemptId || ATTEMPT;
    const p = await runScript(Object.assign({ targetRemoteThreadId: CONV, startNewChat: false },
                                            payload));
    assert.deepEqual(p.requests.map((r) => r.route), routes, message);
    assert.deepEqual(reports(p), [{ command: 'provider_bridge_failed', args: {
      threadId: 'thread_1', service: 'claude', attemptId, message } }]);
  }
});

test('reads are tried three times on 503, 429 or a network error, never on 404', async () => {
  const cases = [
    [[503, 503, 503], 3, '503 from /api/organizations'],
    [[429, 429, 429], 3, '429 from /api/organizations'],
    [['network', 503, 'network'], 3, 'Load failed'],
    [[404], 1, '404 from /api/organizations'],
    [[403], 1, '403 from /api/organizations'],
  ];
  for (const [answers, tries, message] of cases) {
    const p = await runScript({}, { api: { answers: { organizations: answers } } });
    assert.equal(p.requests.length, tries, message);
    assert.deepEqual(p.waits, [600, 1500].slice(0, tries - 1), message);
    assert.deepEqual(reports(p), [{ command: 'provider_bridge_failed', args: {
      threadId: 'thread_1', service: 'claude', attemptId: ATTEMPT, message } }]);
  }
  const recovered = await runScript({ targetRemoteThreadId: CONV, startNewChat: false },
                                    { api: { answers: { organizations: [429], tree: [503, 502] } } });
  assert.deepEqual(recovered.requests.map((r) => r.route),
                   ['organizations', 'organizations', 'tree', 'tree', 'tree', 'completion']);
  assert.equal(reports(recovered).at(-1).command, 'finish_provider_bridge_turn');
  // A write is never tried twice.
  const create = await runScript({}, { api: { answers: { create: [503] } } });
  assert.deepEqual(create.requests.map((r) => r.route), ['organizations', 'latest', 'create']);
  assert.equal(reports(create)[0].args.message,
               `503 from /api/organizations/${ORG}/chat_conversations`);
});

test('a refused completion asks for sign-in on 401 and 403, and fails with the answer otherwise', async () => {
  for (const status of [401, 403]) {
    const p = await runScript({}, { api: { answers: { completion: [status] } } });
    assert.deepEqual(reports(p), [{ command: 'provider_bridge_status', args: {
      threadId: 'thread_1', service: 'claude', status: 'needs_login',
      message: 'Your Claude session expired. Open Claude (Window menu), log in, then send again.',
      attemptId: ATTEMPT } }]);
  }
  const long = 'overloaded '.repeat(40);
  const cases = [
    [() => new Response(long, { status: 529 }), `Claude completion HTTP 529: ${long.slice(0, 200)}`],
    [() => new Response('', { status: 500 }), 'Claude completion HTTP 500'],
    [() => new Response(null, { status: 200 }), 'Claude completion HTTP 200'],
    [() => new Response(sse(start(), ': ping', ...ending), { status: 200 }),
     'Empty reply from Claude (event types: message_start,message_delta,message_limit,message_stop).'],
  ];
  for (const [answer, message] of cases) {
    const p = await runScript({}, { api: { answers: { completion: [answer] } } });
    assert.deepEqual(reports(p).filter((r) => r.args.status !== 'accepted').map((r) => [r.command, r.args.message]),
                     [['provider_bridge_failed', message]]);
  }
  // Not on Claude's own host: nothing is requested.
  for (const url of ['https://claude.ai.example.com/new', 'https://notclaude.ai/']) {
    const p = await runScript({}, { url });
    assert.equal(p.requests.length, 0);
    assert.deepEqual(reports(p).map((r) => r.args.message), ['Open or log into Claude first.']);
  }
});

test('a stream silent for over 120 s ends with the text so far, or fails without text', async () => {
  for (const withText of [true, false]) {
    const reply = feed();
    const p = claudePage({ api: { stream: reply } });
    p.w.eval(render({ attemptId: ATTEMPT }));
    await until(p, () => p.requests.some((r) => r.route === 'completion'));
    reply.push(sse(start(), ...(withText ? [textDelta(' Partly there')] : []), ': ping'));
    await until(p);
    const check = p.intervals[0];
    p.clock.now += 119000;
    check.fn();
    await until(p);
    assert.equal(ended(p), false, 'not stalled before 120 s');
    p.clock.now += 1001;
    check.fn();
    await until(p, () => ended(p));
    assert.equal(check.cleared, true);
    const last = reports(p).at(-1);
    if (withText) {
      assert.equal(last.command, 'finish_provider_bridge_turn');
      assert.equal(last.args.assistantText, ' Partly there');
    } else {
      assert.deepEqual([last.command, last.args.message], ['provider_bridge_failed', STALLED]);
    }
    assert.ok(logs(p).some((l) => l.startsWith('[claude-bridge] stream done') && l.endsWith(' STALLED')));
  }
  // An edit that stalls before any text fails too, and asks for no import.
  const reply = feed();
  const p = claudePage({ api: { stream: reply } });
  p.w.eval(render({ targetRemoteThreadId: CONV, startNewChat: false, editNodeId: H2 }));
  await until(p, () => p.requests.some((r) => r.route === 'completion'));
  p.clock.now += 125000;
  p.intervals[0].fn();
  await until(p, () => ended(p));
  assert.deepEqual(reports(p).map((r) => [r.command, r.args.message]),
                   [['provider_bridge_failed', STALLED]]);
});

test('a stop before any request, or while streaming, ends the run with nothing more sent', async () => {
  // The order of a new-conversation send with one attachment; the stop lands before each step.
  const steps = ['organizations', 'latest', 'create', 'take_bridge_attachments', 'upload',
                 'completion'];
  const attachments = [{ name: 'a.txt', mimeType: 'text/plain', dataUrl: 'data:text/plain;base64,YQ==' }];
  for (let stopBefore = 0; stopBefore < steps.length; stopBefore++) {
    const p = claudePage({ attachments, api: {} });
    if (stopBefore === 0) p.cancel();
    // The stop arrives while the previous step is being answered.
    const previous = steps[stopBefore - 1];
    const original = p.w.fetch;
    p.w.fetch = async (url, init) => {
      const answer = await original(url, init);
      if (p.requests.at(-1) && p.requests.at(-1).route === previous && !String(url).startsWith('data:')) p.cancel();
      return answer;
    };
    const invoke = p.w.__ORVANEL_INTERNALS__.invoke;
    p.w.__ORVANEL_INTERNALS__.invoke = async (command, args) => {
      const answer = await invoke(command, args);
      if (command === 'take_bridge_attachments' && previous === 'take_bridge_attachments') p.cancel();
      return answer;
    };
    p.w.eval(render({ attachmentCount: 1 }));
    await until(p);
    const made = p.requests.map((r) => r.route);
    const took = p.calls.some((c) => c.command === 'take_bridge_attachments');
    const done = made.concat(took ? ['take_bridge_attachments'] : []);
    assert.deepEqual(done.sort(), steps.slice(0, stopBefore).sort(), `stop before ${steps[stopBefore]}`);
    assert.deepEqual(reports(p), [], `stop before ${steps[stopBefore]}`);
  }

  const reply = feed();
  const p = claudePage({ api: { stream: reply } });
  p.w.eval(render({}));
  await until(p, () => p.requests.some((r) => r.route === 'completion'));
  reply.push(sse(start(), textDelta(' One')));
  await until(p, () => reports(p).length === 2);
  p.cancel();
  reply.push(sse(textDelta(' two'), ...ending));
  await until(p);
  assert.deepEqual(reports(p).map((r) => r.command), ['provider_bridge_status', 'stream_provider_bridge_turn']);
  assert.equal(p.intervals[0].cleared, true);
  assert.ok(logs(p).at(-1).startsWith('[claude-bridge] stream done'));
});

test('the completion is posted only once the press is noted natively; a send no longer awaited or left unnoted posts nothing', async () => {
  let page = null;
  const cases = [
    { name: 'noted', clickNoted: true, posted: true, failure: undefined },
    { name: 'no longer awaited', clickNoted: false, posted: false, failure: undefined },
    { name: 'stopped while the note was answered', clickNoted: () => { page.cancel(); return true; },
      posted: false, failure: undefined },
    { name: 'not stored', clickNoted: () => { throw new Error('database is locked'); }, posted: false,
      failure: 'Orvanel could not note this send before posting it to Claude, so nothing was sent. ' +
               'Your message is safe locally; retry when ready. (database is locked)' },
  ];
  for (const c of cases) {
    let notedFirst = null;
    const p = claudePage({ clickNoted: c.clickNoted, api: { onRequest: (request) => {
      if (request.route === 'completion') {
        notedFirst = page.calls.some((call) => call.command === 'note_provider_send_click');
      }
    } } });
    page = p;
    p.w.eval(render({ targetRemoteThreadId: CONV, startNewChat: false }));
    await until(p, () => ended(p));
    await until(p);
    const notes = p.calls.filter((call) => call.command === 'note_provider_send_click');
    assert.deepEqual(notes.map((call) => call.args),
                     [{ threadId: 'thread_1', service: 'claude', attemptId: ATTEMPT }], c.name);
    const completions = p.requests.filter((r) => r.route === 'completion');
    assert.equal(completions.length, c.posted ? 1 : 0, c.name);
    assert.equal(p.w.__orvanelSentBridgeAttempts.has(ATTEMPT), c.posted, c.name);
    if (c.posted) {
      assert.equal(notedFirst, true, 'the note is answered before the completion is posted');
      assert.equal(p.calls.filter((call) => call.command === 'finish_provider_bridge_turn').length, 1);
    } else {
      assert.deepEqual(reports(p).filter((r) => r.command !== 'provider_bridge_failed'), [], c.name);
      assert.deepEqual(reports(p).filter((r) => r.command === 'provider_bridge_failed').map((r) => r.args.message),
                       c.failure === undefined ? [] : [c.failure], c.name);
    }
  }
});

test("the program's stop script ends a streaming Claude send", async () => {
  const stopScript = renderTool('bridge', 'orv_render_followup_scripts')({
    script: 'cancel', service: 'claude', attemptId: ATTEMPT });
  const reply = feed();
  const p = claudePage({ api: { stream: reply } });
  p.w.eval(render({}));
  await until(p, () => p.requests.some((r) => r.route === 'completion'));
  reply.push(sse(start(), textDelta(' One')));
  await until(p, () => reports(p).length === 2);
  // Its value: the message had gone out to Claude.
  assert.deepEqual({ ...p.w.eval(stopScript) }, { sent: true });
  reply.push(sse(textDelta(' two'), ...ending));
  await until(p);
  assert.deepEqual(reports(p).map((r) => r.command), ['provider_bridge_status', 'stream_provider_bridge_turn']);

  // A stop before the completion request: never sent, and it never is.
  const early = claudePage({ api: { stream: feed() } });
  const fetched = early.w.fetch;
  let answer = null;
  early.w.fetch = async (url, init) => {
    const got = await fetched(url, init);
    if (early.requests.at(-1).route === 'create') answer = { ...early.w.eval(stopScript) };
    return got;
  };
  early.w.eval(render({}));
  await until(early);
  assert.deepEqual(answer, { sent: false });
  assert.deepEqual(early.requests.map((r) => r.route), ['organizations', 'latest', 'create']);
});

test("the stream's start is the provider's acceptance, long before a thinking model's first text", async () => {
  const cases = [
    { name: 'send', payload: {} },
    { name: 'edit', payload: { targetRemoteThreadId: CONV, startNewChat: false, editNodeId: H2 } },
  ];
  for (const c of cases) {
    const reply = feed();
    const p = claudePage({ api: { stream: reply } });
    p.w.eval(render(c.payload));
    await until(p, () => p.requests.some((r) => r.route === 'completion'));
    reply.push(sse(start(), blockStart(0, { type: 'thinking', thinking: '' }),
                   { type: 'content_block_delta', index: 0,
                     delta: { type: 'thinking_delta', thinking: 'Weighing the museums' } }, ': ping'));
    await until(p);
    assert.deepEqual(reports(p), [ACCEPTED], c.name);
    // Ninety seconds of thinking, then the text: acceptance is not reported again.
    p.clock.now += 90000;
    reply.push(sse(blockStop(0), blockStart(1, { type: 'text', text: '' }), textDelta(' Done.', 1),
                   start(), ...ending));
    reply.close();
    await until(p, () => ended(p));
    await until(p);
    assert.equal(reports(p).filter((r) => r.args.status === 'accepted').length, 1, c.name);
  }
  // A run the user stopped before the stream started says nothing.
  const reply = feed();
  const p = claudePage({ api: { stream: reply } });
  p.w.eval(render({}));
  await until(p, () => p.requests.some((r) => r.route === 'completion'));
  p.cancel();
  reply.push(sse(start(), textDelta(' One'), ...ending));
  reply.close();
  await until(p);
  assert.deepEqual(reports(p), []);
});
