// The Claude project and rename scripts in a jsdom page on the Claude origin, against a
// fixture of the Claude web app's endpoints answering in the shapes the real service uses. The
// scripts are built by the program's own C++ (orv_render_project_script).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answers, json, logs, providerPage, render, settle } from './project_page.mjs';

const ORG = 'b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30';
const CONV = '7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60';
const PROJECT = '019a3c5e-7b21-7d4e-9f10-2a6b8c0d4e1f';
const NASTY = 'Q3 "Roadmap" \\ </script>\nZürich — 東京 ✓';

// Organisations: an integer `id` beside the text `uuid`; the first has no capabilities.
const ORGANIZATIONS = [
  { id: 40211, uuid: '0d3c5b7a-0000-4000-8000-00000000aaaa', name: 'old@example.com',
    capabilities: [], settings: {}, created_at: '2023-07-11T09:12:44.101223+00:00' },
  { id: 40212, uuid: ORG, name: 'me@example.com', capabilities: ['claude_max', 'chat'],
    rate_limit_tier: 'default_claude_max_20x', settings: { claude_console_privacy: null } },
];

// The Claude endpoints the scripts reach. `answers` replaces a route's answers in order: a
// number is that status with an error body, 'network' a failed fetch, 'broken' malformed JSON,
// a function is called with the request.
function claudeApi(w, { answers = {} } = {}) {
  const requests = [];
  const queues = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, [...v]]));
  const org = '/api/organizations/[^/]+';
  const routes = [
    ['organizations', 'GET', /^\/api\/organizations$/, () => json(ORGANIZATIONS)],
    ['rename', 'PUT', new RegExp(`^${org}/chat_conversations/[^/]+$`),
     (r) => json({ uuid: CONV, name: JSON.parse(r.body).name, summary: '', model: null,
                   updated_at: '2025-11-02T10:04:00.1Z', project_uuid: null })],
    ['project', 'POST', new RegExp(`^${org}/projects$`),
     (r) => json({ uuid: PROJECT, name: JSON.parse(r.body).name, description: '',
                   is_private: true, is_starred: false, archived_at: null, creator: { uuid: 'u-1' },
                   created_at: '2025-11-02T10:05:00.000000+00:00', prompt_template: '' }, 201)],
    ['move', 'POST', new RegExp(`^${org}/chat_conversations/move_many$`),
     (r) => json({ moved: JSON.parse(r.body).conversation_uuids, failed: [] })],
    ['sync', 'POST', new RegExp(`^${org}/projects/[^/]+/sync$`), () => new Response(null, { status: 204 })],
  ];
  w.fetch = async (url, init = {}) => {
    const text = String(url);
    const method = init.method || 'GET';
    const route = routes.find(([, m, re]) => m === method && re.test(text));
    const request = { route: route ? route[0] : 'unknown', method, path: text,
                      init: JSON.parse(JSON.stringify(init)), body: init.body };
    requests.push(request);
    if (!route) return json({ type: 'error', error: { type: 'not_found_error' } }, 404);
    const queued = queues[route[0]] && queues[route[0]].shift();
    if (queued === 'network') throw new TypeError('Load failed');
    if (queued === 'broken') {
      return new Response('<html>Just a moment...</html>', { status: 200,
                                                             headers: { 'content-type': 'text/html' } });
    }
    if (typeof queued === 'number') {
      return json({ type: 'error', error: { type: 'api_error', message: 'status ' + queued } }, queued);
    }
    if (typeof queued === 'function') return queued(request);
    return route[3](request);
  };
  return requests;
}

function claudePage({ api = {}, invoke = true, reject = {} } = {}) {
  const p = providerPage({ url: `https://claude.ai/chat/${CONV}`, invoke, reject });
  p.requests = claudeApi(p.w, api);
  return p;
}

async function run(request, options) {
  const p = claudePage(options);
  p.w.eval(render(request));
  await settle(p);
  return p;
}

const assignment = (fields = {}) => Object.assign({
  script: 'claude_session_assignment', workspaceName: NASTY, conversationId: CONV,
  threadId: 'thread_c1', existingProjectUuid: null,
}, fields);
const failure = { threadId: 'thread_c1', workspaceId: '', success: false, nativeTitle: null };

test('an assignment creates a private project, moves the conversation, syncs, stores and answers with its uuid', async () => {
  const p = await run(assignment());
  assert.deepEqual(p.requests.map((r) => [r.method, r.path]), [
    ['GET', '/api/organizations'],
    ['POST', `/api/organizations/${ORG}/projects`],
    ['POST', `/api/organizations/${ORG}/chat_conversations/move_many`],
    ['POST', `/api/organizations/${ORG}/projects/${PROJECT}/sync`],
  ]);
  for (const r of p.requests) {
    assert.equal(r.init.credentials, 'include');
    assert.equal(r.init.headers.accept, 'application/json');
    if (r.method === 'POST') assert.equal(r.init.headers['content-type'], 'application/json');
  }
  const [, create, move, sync] = p.requests;
  assert.deepEqual(JSON.parse(create.body), { name: NASTY, description: '', is_private: true });
  assert.deepEqual(JSON.parse(move.body), { conversation_uuids: [CONV], project_uuid: PROJECT });
  assert.deepEqual(JSON.parse(sync.body), { projectUuid: PROJECT });

  assert.deepEqual(p.calls.filter((c) => c.command !== 'debug_log'), [
    { command: 'set_workspace_id', args: { threadId: 'thread_c1', workspaceId: PROJECT } },
    { command: 'workspace_assignment_done',
      args: { threadId: 'thread_c1', workspaceId: PROJECT, success: true, nativeTitle: NASTY } },
  ]);
  assert.deepEqual(logs(p), [
    `[claude-assign] created project ${PROJECT} "${NASTY}"`,
    `[claude-assign] moved ${CONV} into project ${PROJECT}`,
    `[claude-assign] synced project ${PROJECT}`,
  ]);
});

test('a given project is reused unverified and the answer carries the given name', async () => {
  const p = await run(assignment({ existingProjectUuid: PROJECT, workspaceName: 'Trip' }));
  assert.deepEqual(p.requests.map((r) => r.route), ['organizations', 'move', 'sync']);
  assert.deepEqual(answers(p), [{ threadId: 'thread_c1', workspaceId: PROJECT, success: true,
                                  nativeTitle: 'Trip' }]);
  assert.equal(logs(p)[0], `[claude-assign] reusing project ${PROJECT}`);
  // An empty text counts as none: a project is created.
  const q = await run(assignment({ existingProjectUuid: '' }));
  assert.deepEqual(q.requests.map((r) => r.route), ['organizations', 'project', 'move', 'sync']);
});

test('the project\'s own name is answered, the given one when the service returns none', async () => {
  const named = await run(assignment(), { api: { answers: { project: [
    () => json({ uuid: PROJECT, name: 'Trip (2)' }, 201)] } } });
  assert.equal(answers(named)[0].nativeTitle, 'Trip (2)');
  const unnamed = await run(assignment(), { api: { answers: { project: [
    () => json({ uuid: PROJECT, name: '' }, 201)] } } });
  assert.equal(answers(unnamed)[0].nativeTitle, NASTY);
});

test('ids are single path segments', async () => {
  const p = await run(assignment({ existingProjectUuid: '../../x?y#z' }), { api: { answers: {
    organizations: [() => json([{ uuid: 'org/1', capabilities: ['chat'] }])] } } });
  assert.deepEqual(p.requests.map((r) => r.path), [
    '/api/organizations', '/api/organizations/org%2F1/chat_conversations/move_many',
    '/api/organizations/org%2F1/projects/..%2F..%2Fx%3Fy%23z/sync']);
  const r = await run({ script: 'claude_rename', remoteThreadId: 'a/b?c', newTitle: 'T' });
  assert.equal(r.requests[1].path, `/api/organizations/${ORG}/chat_conversations/a%2Fb%3Fc`);
});

test('the organisation: the first with capabilities, else the first; by uuid, else id', async (t) => {
  const cases = [
    ['capabilities win', ORGANIZATIONS, ORG],
    ['none has capabilities', [{ uuid: 'first', capabilities: [] }, { uuid: 'second' }], 'first'],
    ['an id without uuid', [{ id: 40213, capabilities: ['chat'] }], '40213'],
  ];
  for (const [name, organizations, id] of cases) {
    await t.test(name, async () => {
      const p = await run(assignment(), { api: { answers: { organizations: [() => json(organizations)] } } });
      assert.equal(p.requests[1].path, `/api/organizations/${id}/projects`);
      assert.equal(answers(p)[0].success, true);
    });
  }
});

test('a move answer without the conversation still succeeds, with a warning', async () => {
  const p = await run(assignment(), { api: { answers: { move: [() => json({ moved: [], failed: [CONV] })] } } });
  assert.equal(logs(p)[1], `[claude-assign] warning: ${CONV} not in moved list`);
  assert.deepEqual(answers(p), [{ threadId: 'thread_c1', workspaceId: PROJECT, success: true,
                                  nativeTitle: NASTY }]);
});

test('a failed sync is only a warning; a rejected store is swallowed', async () => {
  const p = await run(assignment(), { api: { answers: { sync: ['network'] } },
                                      reject: { set_workspace_id: 'database is locked' } });
  assert.equal(logs(p).at(-1), '[claude-assign] sync warn Load failed');
  assert.equal(answers(p)[0].success, true);
  const q = await run(assignment(), { api: { answers: { sync: [500] } } });
  assert.equal(logs(q).at(-1), `[claude-assign] synced project ${PROJECT}`);
});

test('provider failures end in a failure answer and store nothing', async (t) => {
  const cases = [
    ['no organisation', { organizations: [() => json([])] }, 'no organization found'],
    ['organisations not a list', { organizations: [() => json({ error: 'x' })] }, 'no organization found'],
    ['organisations 401', { organizations: [401] }, '401 /api/organizations'],
    ['organisations malformed', { organizations: ['broken'] }, /^Unexpected token/],
    ['creation 500', { project: [500] }, `500 /api/organizations/${ORG}/projects`],
    ['creation without uuid', { project: [() => json({ name: 'x' }, 201)] }, 'project creation returned no uuid'],
    ['creation malformed', { project: ['broken'] }, /^Unexpected token/],
    ['move 404', { move: [404] }, `404 /api/organizations/${ORG}/chat_conversations/move_many`],
    ['move network', { move: ['network'] }, 'Load failed'],
  ];
  for (const [name, queued, reason] of cases) {
    await t.test(name, async () => {
      const p = await run(assignment(), { api: { answers: queued } });
      assert.deepEqual(p.stored, {});
      assert.deepEqual(answers(p), [failure]);
      const last = logs(p).at(-1);
      assert.ok(last.startsWith('[claude-assign] ERROR '), last);
      const text = last.slice('[claude-assign] ERROR '.length);
      if (reason instanceof RegExp) assert.match(text, reason);
      else assert.equal(text, reason);
    });
  }
});

test('without a bridge the provider work is done and nothing is sent back', async () => {
  const p = await run(assignment(), { invoke: false });
  assert.deepEqual(p.requests.map((r) => r.route), ['organizations', 'project', 'move', 'sync']);
  assert.deepEqual(p.calls, []);
});

test('a rename sends the exact name and logs the status, whatever it is', async () => {
  const request = { script: 'claude_rename', remoteThreadId: CONV, newTitle: NASTY };
  const p = await run(request);
  const [, put] = p.requests;
  assert.equal(put.method, 'PUT');
  assert.equal(put.path, `/api/organizations/${ORG}/chat_conversations/${CONV}`);
  assert.deepEqual(put.init.headers, { accept: 'application/json', 'content-type': 'application/json' });
  assert.equal(put.init.credentials, 'include');
  assert.deepEqual(JSON.parse(put.body), { name: NASTY });
  assert.deepEqual(logs(p), [`[claude-rename] rename ${CONV} -> 200`]);
  assert.deepEqual(p.calls.filter((c) => c.command !== 'debug_log'), []);

  const refused = await run(request, { api: { answers: { rename: [404] } } });
  assert.deepEqual(logs(refused), [`[claude-rename] rename ${CONV} -> 404`]);
  const none = await run(request, { api: { answers: { organizations: [() => json([])] } } });
  assert.deepEqual(logs(none), ['[claude-rename] error no organization found']);
  assert.equal(none.requests.length, 1);
  const garbled = await run(request, { api: { answers: { organizations: ['broken'] } } });
  assert.match(logs(garbled)[0], /^\[claude-rename\] error Unexpected token/);
  const down = await run(request, { api: { answers: { rename: ['network'] } } });
  assert.deepEqual(logs(down), ['[claude-rename] error Load failed']);
  const silent = await run(request, { invoke: false });
  assert.equal(silent.requests.length, 2);
});
