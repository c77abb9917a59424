// The ChatGPT project scripts in a jsdom page on the ChatGPT origin, against a fixture of the
// web app's endpoints answering in the shapes the real service uses. The scripts are built by
// the program's own C++ (orv_render_project_script), so the tests run the text the page gets.
//
// The page helper object window.__orvanel comes from the ChatGPT window's document-start script
// (its project lookup always looks first) and is replaced by the import script's version (which
// can be told to create without looking). Most tests use a stand-in of the latter with the same
// contract; the last group runs against the document-start script itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { answers, buildDir, json, logs, providerPage, render, settle } from './project_page.mjs';

const initTool = path.join(buildDir, 'windows', 'tests', 'orv_render_chatgpt_init');
let initScript = null;
function renderInit() {
  if (!initScript) initScript = execFileSync(initTool, { encoding: 'utf8' });
  return initScript;
}

const CONV = '6777f0d2-5b1c-800a-9c4e-3b1f5a2d7e90';
const TOKEN = 'eyJhbGciOiJSUzI1NiJ9.secret-session-token';
// Quotes, a backslash, a line break, a script end and letters outside ASCII.
const NASTY = 'Q3 "Roadmap" \\ </script>\nZürich — 東京 ✓';

const broken = () => new Response('{"items": [', {
  status: 200, headers: { 'content-type': 'application/json' },
});

// A project as the sidebar lists it: the project inside `gizmo.gizmo`, its conversations in
// the outer wrapper.
function sidebarItem(id, name) {
  return {
    gizmo: {
      gizmo: {
        id, organization_id: 'org-Xq7', short_url: id + '-x', author: { user_id: 'user-1' },
        display: { name, description: null, emoji: null, theme: null, profile_picture_url: null },
        gizmo_type: 'snorlax', workspace_id: null, created_at: '2025-09-01T10:00:00.000000+00:00',
        updated_at: null, last_interacted_at: null, num_interactions: 0, tags: ['interactions_disabled'],
      },
      conversations: { items: [] },
    },
  };
}

// A conversation as /backend-api/conversation/{id} answers it (the parts the scripts do not
// read kept untidy: a root without a message, a null create_time).
function conversation(title) {
  return {
    title, create_time: 1761040000.123456, update_time: 1761040100.5, conversation_id: CONV,
    current_node: 'n2', moderation_results: [], is_archived: false, gizmo_id: null,
    mapping: {
      n2: { id: 'n2', parent: 'client-created-root', children: [],
            message: { id: 'n2', author: { role: 'user' }, create_time: null,
                       content: { content_type: 'text', parts: ['hi'] } } },
      'client-created-root': { id: 'client-created-root', children: ['n2'] },
    },
  };
}

// The ChatGPT endpoints the scripts reach. `answers` replaces a route's answers in order: a
// number is that status with an error body, 'network' a failed fetch, 'broken' malformed JSON,
// a function is called with the request.
function chatgptApi(w, { answers = {}, projects = [], title = 'Trip planning', created } = {}) {
  const requests = [];
  const queues = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, [...v]]));
  let next = 0;
  const routes = [
    ['session', 'GET', /^\/api\/auth\/session$/,
     () => json({ user: { id: 'user-1', email: 'me@example.com' }, expires: '2026-12-31T00:00:00Z',
                  accessToken: TOKEN, authProvider: 'google' })],
    ['sidebar', 'GET',
     /^\/backend-api\/gizmos\/snorlax\/sidebar\?owned_only=true&conversations_per_gizmo=0&limit=50$/,
     () => json({ items: projects.map(([id, name]) => sidebarItem(id, name)), cursor: null })],
    ['create', 'POST', /^\/backend-api\/projects$/,
     (r) => (created ? created(r) : json({
       resource: { gizmo: { id: `g-p-68f1c0ffee${++next}`, display: { name: JSON.parse(r.body).name } } },
       flair: null }))],
    ['conversation', 'GET', /^\/backend-api\/conversation\/[^/?]+$/, () => json(conversation(title))],
    ['move', 'PATCH', /^\/backend-api\/conversation\/[^/?]+$/, () => json({ success: true })],
    ['renameProject', 'PATCH', /^\/backend-api\/gizmos\/[^/?]+$/, () => json({ success: true })],
  ];
  w.fetch = async (url, init = {}) => {
    const text = String(url);
    const method = init.method || 'GET';
    const route = routes.find(([, m, re]) => m === method && re.test(text));
    const request = { route: route ? route[0] : 'unknown', method, path: text, init, body: init.body };
    requests.push(request);
    if (!route) return json({ detail: 'Not Found' }, 404);
    const queued = queues[route[0]] && queues[route[0]].shift();
    if (queued === 'network') throw new TypeError('Failed to fetch');
    if (queued === 'broken') return broken();
    if (typeof queued === 'number') return json({ detail: 'status ' + queued }, queued);
    if (typeof queued === 'function') return queued(request);
    return route[3](request);
  };
  return requests;
}

// The page helper object as the provider page carries it: each helper reads the session
// token anew and answers or rejects as the page's own helpers do.
function installHelpers(w, { withToken = true, forceCreate = true } = {}) {
  const session = async () => {
    try {
      const r = await w.fetch('/api/auth/session', { credentials: 'include',
                                                     headers: { accept: 'application/json' } });
      if (!r.ok) return '';
      const body = await r.json();
      return body.accessToken || body.access_token || '';
    } catch (_) {
      return '';
    }
  };
  const send = async (p, method, body) => {
    const token = await session();
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    return w.fetch(p, { method, credentials: 'include', headers,
                        body: body === undefined ? undefined : JSON.stringify(body) });
  };
  const seg = (id) => encodeURIComponent(String(id));
  const patch = (name) => async (p, body) => {
    const r = await send(p, 'PATCH', body);
    if (!r.ok) throw new Error(name + ' failed: ' + r.status);
    return true;
  };
  const helpers = {
    async ensureProject(name, force) {
      if (!(forceCreate && force)) {
        const listing = await send(
          '/backend-api/gizmos/snorlax/sidebar?owned_only=true&conversations_per_gizmo=0&limit=50', 'GET');
        if (listing.ok) {
          const found = ((await listing.json()).items || []).find(
            (item) => item.gizmo.gizmo.display.name === name);
          if (found) return found.gizmo.gizmo.id;
        }
      }
      const r = await send('/backend-api/projects', 'POST', { name, instructions: '' });
      if (!r.ok) throw new Error('ensureProject failed: ' + r.status);
      const body = await r.json();
      const id = (body.resource && body.resource.gizmo && body.resource.gizmo.id) ||
        (body.gizmo && body.gizmo.id);
      if (!id) throw new Error('ensureProject: no gizmo id in response');
      return id;
    },
    assignConversationToProject: (c, p) =>
      patch('assignConversationToProject')('/backend-api/conversation/' + seg(c), { gizmo_id: p }),
    renameWorkspace: (p, n) =>
      patch('renameProject')('/backend-api/gizmos/' + seg(p), { display: { name: n } }),
    renameConversation: (c, t) =>
      patch('renameConversation')('/backend-api/conversation/' + seg(c), { title: t }),
  };
  if (withToken) helpers.getAccessToken = session;
  w.__orvanel = helpers;
}

// A ChatGPT page with the endpoints above and the page helpers: the stand-in (`helpers` its
// options), the ChatGPT window's own ('page') or none (null).
function chatgptPage({ api = {}, helpers = {}, invoke = true, reject = {} } = {}) {
  const p = providerPage({ url: `https://chatgpt.com/c/${CONV}`, invoke, reject });
  const { w } = p;
  p.requests = chatgptApi(w, api);
  if (helpers === 'page') w.eval(renderInit());
  else if (helpers !== null) installHelpers(w, helpers);
  return p;
}

async function run(request, options) {
  const p = chatgptPage(options);
  p.w.eval(render(request));
  await settle(p);
  return p;
}

const assignment = (fields = {}) => Object.assign({
  script: 'workspace_assignment', threadId: 'thread_a1', adoptProjectName: null,
  workspaceName: 'Fallback name', conversationId: CONV,
}, fields);
const writes = (p) => p.calls.filter((c) => c.command.startsWith('set_workspace_'))
  .map((c) => [c.command, c.args]);
const route = (p, name) => p.requests.filter((r) => r.route === name);
// An object of the page's realm as a plain one of the test's.
const plain = (value) => JSON.parse(JSON.stringify(value));

test('a new project is named after the conversation, the conversation moved into it, then stored and answered', async () => {
  const p = await run(assignment(), { api: { title: `  ${NASTY}\n` } });

  const [title] = route(p, 'conversation');
  assert.equal(title.path, `/backend-api/conversation/${CONV}`);
  assert.equal(title.init.credentials, 'include');
  assert.deepEqual(plain(title.init.headers),
                   { 'Content-Type': 'application/json', Authorization: 'Bearer ' + TOKEN });
  // forceCreate: no listing is consulted; the exact name reaches the provider.
  assert.equal(route(p, 'sidebar').length, 0);
  assert.deepEqual(route(p, 'create').map((r) => JSON.parse(r.body)),
                   [{ name: NASTY, instructions: '' }]);
  const [move] = route(p, 'move');
  assert.equal(move.path, `/backend-api/conversation/${CONV}`);
  assert.deepEqual(JSON.parse(move.body), { gizmo_id: 'g-p-68f1c0ffee1' });

  // The writes are awaited one after the other, the answer comes after them.
  assert.deepEqual(p.calls.filter((c) => c.command !== 'debug_log').map((c) => c.command), [
    'set_workspace_id', 'set_workspace_name', 'set_workspace_origin', 'workspace_assignment_done']);
  assert.deepEqual(p.stored,
                   { workspace_id: 'g-p-68f1c0ffee1', workspace_name: NASTY, workspace_origin: 'created' });
  assert.deepEqual(answers(p), [{ threadId: 'thread_a1', workspaceId: 'g-p-68f1c0ffee1',
                                  success: true, nativeTitle: NASTY }]);
  assert.deepEqual(logs(p), [
    `[workspace-assign] native title fetched: "${NASTY}"`,
    `[workspace-assign] calling ensureProject("${NASTY}", forceCreate=true)...`,
    '[workspace-assign] projectGizmoId=g-p-68f1c0ffee1',
    '[workspace-assign] assigning conversation to project...',
    '[workspace-assign] assigned OK',
    '[workspace-assign] done — persisted to SQLite',
  ]);
  assert.ok(!JSON.stringify(p.calls).includes(TOKEN));
  assert.deepEqual(p.consoleLines.at(-1),
                   ['log', '[Orvanel] run_workspace_assignment: done — persisted to SQLite']);
});

test('the title falls back to the given name when ChatGPT does not give one', async (t) => {
  const cases = [
    ['a 404', { conversation: [404] }, 'native title fetch returned 404, using fallback: "Fallback name"'],
    ['a 401 without a token', { conversation: [401], session: [401, 401, 401] },
     'native title fetch returned 401, using fallback: "Fallback name"'],
    ['a 500', { conversation: [500] }, 'native title fetch returned 500, using fallback: "Fallback name"'],
    ['malformed JSON', { conversation: ['broken'] }, /^WARNING: could not fetch native title, using fallback: /],
    ['a network failure', { conversation: ['network'] },
     'WARNING: could not fetch native title, using fallback: Failed to fetch'],
    ['a blank title', { conversation: [() => json(conversation(' \u3000\n'))] }, null],
    ['a null title', { conversation: [() => json(conversation(null))] }, null],
  ];
  for (const [name, queued, line] of cases) {
    await t.test(name, async () => {
      const p = await run(assignment(), { api: { answers: queued } });
      assert.deepEqual(route(p, 'create').map((r) => JSON.parse(r.body).name), ['Fallback name']);
      assert.deepEqual(p.stored.workspace_name, 'Fallback name');
      assert.equal(answers(p)[0].success, true);
      const first = logs(p)[0].replace('[workspace-assign] ', '');
      if (line === null) assert.match(first, /^calling ensureProject/);
      else if (line instanceof RegExp) assert.match(first, line);
      else assert.equal(first, line);
    });
  }
});

test('without a token of its own the title request goes without authorization', async () => {
  const p = await run(assignment(), { helpers: { withToken: false } });
  assert.deepEqual(plain(route(p, 'conversation')[0].init.headers), { 'Content-Type': 'application/json' });
  assert.equal(p.stored.workspace_name, 'Trip planning');
});

test('a conversation id is one path segment of the title request', async () => {
  const p = await run(assignment({ conversationId: '../../accounts/x?y=1#z' }));
  assert.equal(route(p, 'conversation')[0].path, '/backend-api/conversation/..%2F..%2Faccounts%2Fx%3Fy%3D1%23z');
});

test('adoption reuses the user\'s project of that name and never moves the conversation', async () => {
  const projects = [['g-p-aaa', 'Other'], ['g-p-68e0adopt', NASTY]];
  const p = await run(assignment({ adoptProjectName: NASTY }),
                      { api: { projects }, helpers: { forceCreate: true } });
  assert.equal(route(p, 'sidebar').length, 1);
  assert.equal(route(p, 'conversation').length, 0);
  assert.equal(route(p, 'create').length + route(p, 'move').length, 0);
  assert.deepEqual(p.stored,
                   { workspace_id: 'g-p-68e0adopt', workspace_name: NASTY, workspace_origin: 'adopted' });
  assert.deepEqual(answers(p), [{ threadId: 'thread_a1', workspaceId: 'g-p-68e0adopt',
                                  success: true, nativeTitle: NASTY }]);
  assert.deepEqual(logs(p), [
    `[workspace-assign] ADOPTION path — looking up existing native folder "${NASTY}"`,
    '[workspace-assign] adopted folder gizmoId=g-p-68e0adopt — conversation already lives there, skipping move',
    '[workspace-assign] adoption persisted to SQLite',
  ]);

  // A name the user has no project for: one is made under that name, still "adopted".
  const q = await run(assignment({ adoptProjectName: 'Gone' }), { api: { projects } });
  assert.deepEqual(route(q, 'create').map((r) => JSON.parse(r.body).name), ['Gone']);
  assert.equal(q.stored.workspace_origin, 'adopted');
  assert.equal(route(q, 'move').length, 0);

  // An empty adopt name takes the creation path.
  const e = await run(assignment({ adoptProjectName: '' }), { api: { projects } });
  assert.equal(e.stored.workspace_origin, 'created');
});

test('provider failures end in a failure answer and store nothing', async (t) => {
  const cases = [
    ['an id without "g-p-"', {}, { created: () => json({ resource: { gizmo: { id: 'gizmo-123' } } }) },
     'ERROR: ensureProject returned invalid gizmo id: gizmo-123'],
    ['no id in the creation answer', {}, { created: () => json({ resource: {} }) },
     'ERROR: ensureProject: no gizmo id in response'],
    ['creation 401', {}, { answers: { create: [401] } }, 'ERROR: ensureProject failed: 401'],
    ['creation 500', {}, { answers: { create: [500] } }, 'ERROR: ensureProject failed: 500'],
    ['creation malformed JSON', {}, { answers: { create: ['broken'] } }, /^ERROR: /],
    ['move 404', {}, { answers: { move: [404] } }, 'ERROR: assignConversationToProject failed: 404'],
    ['move 500', {}, { answers: { move: [500] } }, 'ERROR: assignConversationToProject failed: 500'],
    ['adopted id without "g-p-"', { adoptProjectName: 'Old' }, { projects: [['proj_9', 'Old']] },
     'ERROR: adoption lookup returned invalid gizmo id: proj_9'],
    ['adoption listing and creation 500', { adoptProjectName: 'Old' },
     { answers: { sidebar: [500], create: [500] } }, 'ERROR: ensureProject failed: 500'],
  ];
  for (const [name, fields, api, line] of cases) {
    await t.test(name, async () => {
      const p = await run(assignment(fields), { api });
      assert.deepEqual(writes(p), []);
      assert.deepEqual(answers(p), [{ threadId: 'thread_a1', workspaceId: '', success: false }]);
      const last = logs(p).at(-1).replace('[workspace-assign] ', '');
      if (line instanceof RegExp) assert.match(last, line);
      else assert.equal(last, line);
    });
  }
});

test('a rejected write after the id ends in failure and leaves the id stored', async () => {
  const p = await run(assignment(), { reject: { set_workspace_name: 'database is locked' } });
  assert.deepEqual(p.stored, { workspace_id: 'g-p-68f1c0ffee1' });
  assert.deepEqual(writes(p).map(([c]) => c), ['set_workspace_id', 'set_workspace_name']);
  assert.deepEqual(answers(p), [{ threadId: 'thread_a1', workspaceId: '', success: false }]);
  assert.equal(logs(p).at(-1), '[workspace-assign] ERROR: database is locked');
});

test('without helpers the assignment fails at once; without invoke nothing is sent', async () => {
  const p = await run(assignment(), { helpers: null });
  assert.deepEqual(logs(p), ['[workspace-assign] ERROR: project helpers not available on window.__orvanel']);
  assert.deepEqual(answers(p), [{ threadId: 'thread_a1', workspaceId: '', success: false }]);
  assert.equal(p.requests.length, 0);

  const q = await run(assignment(), { invoke: false });
  assert.equal(q.requests.length, 0);
  assert.deepEqual(q.consoleLines, [['warn', '[Orvanel] run_workspace_assignment: no invoke available']]);
});

test('a move into a known project stores its id only once ChatGPT accepted it', async () => {
  const request = { script: 'project_assignment', conversationId: CONV, gizmoId: 'g-p-68e0', threadId: 'thread_a1' };
  const p = await run(request);
  assert.deepEqual(JSON.parse(route(p, 'move')[0].body), { gizmo_id: 'g-p-68e0' });
  assert.deepEqual(p.stored, { workspace_id: 'g-p-68e0' });
  assert.deepEqual(logs(p), [
    `[assign-project] assigning conv=${CONV} to gizmo=g-p-68e0`,
    '[assign-project] assigned OK',
    '[assign-project] persisted to SQLite',
  ]);

  for (const status of [401, 404, 500]) {
    const q = await run(request, { api: { answers: { move: [status] } } });
    assert.deepEqual(q.stored, {});
    assert.equal(logs(q).at(-1), `[assign-project] ERROR: assignConversationToProject failed: ${status}`);
    assert.equal(answers(q).length, 0);
  }
  const r = await run(request, { helpers: null });
  assert.deepEqual(logs(r), ['[assign-project] ERROR: assignConversationToProject not available']);
  const s = await run(request, { invoke: false });
  assert.equal(s.requests.length + s.consoleLines.length, 0);
});

test('a project rename stores the new name only after ChatGPT accepted it', async () => {
  const request = { script: 'workspace_rename', workspaceId: 'g-p-68e0', workspaceName: NASTY, threadId: 'thread_a1' };
  const p = await run(request);
  const [rename] = route(p, 'renameProject');
  assert.equal(rename.path, '/backend-api/gizmos/g-p-68e0');
  assert.deepEqual(JSON.parse(rename.body), { display: { name: NASTY } });
  assert.deepEqual(p.stored, { workspace_name: NASTY });
  assert.deepEqual(p.consoleLines.map(([, l]) => l), [
    '[Orvanel] run_workspace_rename: API call done',
    '[Orvanel] run_workspace_rename: name persisted in SQLite',
  ]);

  for (const status of [401, 404, 500]) {
    const q = await run(request, { api: { answers: { renameProject: [status] } } });
    assert.deepEqual(q.stored, {});
    assert.deepEqual(q.consoleLines,
                     [['error', `[Orvanel] run_workspace_rename error renameProject failed: ${status}`]]);
  }
  const r = await run(request, { helpers: null });
  assert.deepEqual(r.consoleLines,
                   [['warn', '[Orvanel] run_workspace_rename: renameWorkspace helper not available']]);
  const s = await run(request, { invoke: false });
  assert.deepEqual(s.consoleLines, [['warn', '[Orvanel] run_workspace_rename: no invoke available']]);
  assert.equal(s.requests.length, 0);
});

test('a conversation rename sends the exact title and stores nothing', async () => {
  const request = { script: 'conversation_rename', conversationId: CONV, newTitle: NASTY };
  const p = await run(request);
  assert.deepEqual(JSON.parse(route(p, 'move')[0].body), { title: NASTY });
  assert.deepEqual(p.calls, []);
  assert.deepEqual(p.consoleLines, [['log', '[Orvanel] run_rename_conversation: done']]);
  const q = await run(request, { api: { answers: { move: [404] } } });
  assert.deepEqual(q.consoleLines,
                   [['error', '[Orvanel] run_rename_conversation error renameConversation failed: 404']]);
  const r = await run(request, { helpers: null });
  assert.deepEqual(r.consoleLines,
                   [['warn', '[Orvanel] run_rename_conversation: renameConversation helper not available']]);
});

test('the project listing logs the first 50 projects and whether there is a token, never the token', async () => {
  const projects = Array.from({ length: 51 }, (_, i) => [`g-p-${i}`, i === 1 ? NASTY : `P${i}`]);
  const p = await run({ script: 'list_native_projects' }, { api: { projects } });
  const lines = logs(p);
  assert.equal(lines[0], `[list_native_projects] token=yes(${TOKEN.length})`);
  assert.equal(lines[1], '[list_native_projects] found 50 projects');
  assert.equal(lines[3], `[list_native_projects] 1: name="${NASTY}" id=g-p-1`);
  assert.equal(lines.at(-1), '[list_native_projects] 49: name="P49" id=g-p-49');
  assert.equal(lines.length, 52);
  assert.ok(!JSON.stringify(p.calls).includes(TOKEN));
  assert.ok(!p.consoleLines.some(([, l]) => l.includes(TOKEN)));
  assert.deepEqual(plain(route(p, 'sidebar')[0].init.headers),
                   { 'Content-Type': 'application/json', Authorization: 'Bearer ' + TOKEN });

  const odd = await run({ script: 'list_native_projects' }, { api: { answers: {
    session: [401],
    sidebar: [() => json({ items: [{ gizmo: { gizmo: { display: {} } } }, {}], cursor: 'abc' })] } } });
  assert.deepEqual(logs(odd), [
    '[list_native_projects] token=none', '[list_native_projects] found 2 projects',
    '[list_native_projects] 0: name="(no name)" id=(no id)',
    '[list_native_projects] 1: name="(no name)" id=(no id)',
  ]);
  const refused = await run({ script: 'list_native_projects' }, { api: { answers: { sidebar: [401] } } });
  assert.equal(logs(refused).at(-1), '[list_native_projects] sidebar fetch failed: 401');
  const garbled = await run({ script: 'list_native_projects' }, { api: { answers: { sidebar: ['broken'] } } });
  assert.match(logs(garbled).at(-1), /^\[list_native_projects\] error: /);
});

test('with the page\'s own helpers: the project is looked up by name before one is created', async () => {
  const p = await run(assignment(), { helpers: 'page', api: { title: NASTY } });
  assert.deepEqual(p.requests.filter((r) => r.route !== 'session').map((r) => r.route),
                   ['conversation', 'sidebar', 'create', 'move']);
  assert.deepEqual(JSON.parse(route(p, 'create')[0].body), { name: NASTY, instructions: '' });
  assert.deepEqual(p.stored,
                   { workspace_id: 'g-p-68f1c0ffee1', workspace_name: NASTY, workspace_origin: 'created' });
  assert.deepEqual(answers(p), [{ threadId: 'thread_a1', workspaceId: 'g-p-68f1c0ffee1',
                                  success: true, nativeTitle: NASTY }]);
  // No token of its own without an import: the title request goes without authorization.
  assert.deepEqual(plain(route(p, 'conversation')[0].init.headers), { 'Content-Type': 'application/json' });

  const named = await run(assignment(), { helpers: 'page',
                                          api: { title: 'Trip', projects: [['g-p-68e0trip', 'Trip']] } });
  assert.equal(route(named, 'create').length, 0);
  assert.equal(named.stored.workspace_id, 'g-p-68e0trip');
  assert.deepEqual(JSON.parse(route(named, 'move')[0].body), { gizmo_id: 'g-p-68e0trip' });
});

test('with the page\'s own helpers: refusals store nothing', async (t) => {
  const cases = [
    ['creation 500', assignment(), { create: [500] }],
    ['move 401', assignment(), { move: [401] }],
    ['creation malformed JSON', assignment(), { create: ['broken'] }],
    ['project move 404', { script: 'project_assignment', conversationId: CONV, gizmoId: 'g-p-1', threadId: 'thread_a1' },
     { move: [404] }],
    ['project rename 404', { script: 'workspace_rename', workspaceId: 'g-p-1', workspaceName: NASTY, threadId: 'thread_a1' },
     { renameProject: [404] }],
  ];
  for (const [name, request, queued] of cases) {
    await t.test(name, async () => {
      const p = await run(request, { helpers: 'page', api: { answers: queued } });
      assert.deepEqual(p.stored, {});
      for (const answer of answers(p)) assert.equal(answer.success, false);
    });
  }
  const renamed = await run({ script: 'workspace_rename', workspaceId: 'g-p-1', workspaceName: NASTY,
                              threadId: 'thread_a1' }, { helpers: 'page' });
  assert.deepEqual(JSON.parse(route(renamed, 'renameProject')[0].body), { display: { name: NASTY } });
  assert.deepEqual(renamed.stored, { workspace_name: NASTY });
  const titled = await run({ script: 'conversation_rename', conversationId: CONV, newTitle: NASTY },
                           { helpers: 'page' });
  assert.deepEqual(JSON.parse(route(titled, 'move')[0].body), { title: NASTY });
});
