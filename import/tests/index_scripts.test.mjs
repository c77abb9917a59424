// The ChatGPT and Claude listing scripts in jsdom pages against fixtures of the services'
// list endpoints, with their untidy parts: ISO and float-second times, nulls, entries without
// ids, projects, error statuses. The scripts are built by the program's own C++.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { json, logs, page, render, reports, runIn } from './index_page.mjs';

const chatgptIndex = render({ script: 'chatgpt_index', service: 'chatgpt' });
const claudeIndex = render({ script: 'claude_index', claudeHost: 'claude.ai' });

const SESSION = [/^\/api\/auth\/session$/, json({ user: { id: 'u' }, accessToken: 'tok-1', expires: '2030-01-01' })];
const LIST_ORDERED = /^\/backend-api\/conversations\?offset=0&limit=100&order=updated$/;
const LIST_PLAIN = /^\/backend-api\/conversations\?offset=0&limit=100$/;
const LIST_BARE = /^\/backend-api\/conversations$/;
const SIDEBAR = /^\/backend-api\/gizmos\/snorlax\/sidebar\?owned_only=true&conversations_per_gizmo=20&limit=50$/;

const ITEMS = {
  items: [
    { id: 'c-1', title: 'First', create_time: '2025-11-01T08:00:00.000000+00:00',
      update_time: '2025-11-02T09:30:00.123456+00:00', mapping: null, workspace_id: null },
    { id: 'c-2', title: null, update_time: 1762075800.25, mapping: null },
    { conversation_id: 'c-3', name: 'Named', update_time: 1762075800123 },
    { title: 'no id at all', update_time: null },
    { id: 'c-5', title: 'Folder', update_time: 'not a date', folder_name: 'Work' },
  ],
  total: 5, limit: 100, offset: 0, has_missing_conversations: false,
};
const PROJECTS = {
  items: [
    { gizmo: { gizmo: { id: 'g-p-1', display: { name: 'Research' } }, gizmo_type: 'snorlax',
               conversations: { items: [
                 { id: 'c-1', title: 'First (in project)', update_time: '2025-11-01T00:00:00Z' },
                 { id: 'p-1', title: 'Only in project', update_time: '2025-10-30T12:00:00Z' },
               ] } } },
    { gizmo: { display: { name: 'Loose' } }, conversations: [{ id: 'p-2', title: 'Loose one', project_name: 'Own' }] },
    { gizmo: null },
  ],
  cursor: null,
};

test('ChatGPT: the list endpoint and the project conversations, with the session token', async () => {
  const before = Date.now();
  const p = page({
    url: 'https://chatgpt.com/',
    routes: [['GET', ...SESSION], ['GET', LIST_ORDERED, json(ITEMS)], ['GET', SIDEBAR, json(PROJECTS)]],
  });
  await runIn(p, chatgptIndex);
  assert.deepEqual(reports(p, 'provider_index_failed'), []);
  const [done] = reports(p, 'finish_provider_thread_index');
  assert.equal(done.service, 'chatgpt');
  const byId = Object.fromEntries(done.threads.map((t) => [t.remoteThreadId, t]));
  assert.deepEqual(done.threads.map((t) => t.remoteThreadId), ['c-1', 'c-2', 'c-3', 'c-5', 'p-1', 'p-2']);
  assert.deepEqual(byId['c-1'], { remoteThreadId: 'c-1', title: 'First',
                                  updatedAt: Date.parse('2025-11-02T09:30:00.123Z'), projectName: null });
  assert.equal(byId['c-2'].title, 'Untitled ChatGPT thread');
  assert.equal(byId['c-2'].updatedAt, 1762075800250);
  assert.equal(byId['c-3'].title, 'Named');
  assert.equal(byId['c-3'].updatedAt, 1762075800123);
  assert.equal(byId['c-5'].projectName, 'Work');
  assert.ok(byId['c-5'].updatedAt >= before);
  assert.equal(byId['p-1'].projectName, 'Research');
  assert.equal(byId['p-2'].projectName, 'Own');
  for (const t of done.threads) assert.deepEqual(Object.keys(t), ['remoteThreadId', 'title', 'updatedAt', 'projectName']);
  // The answer holds every conversation (its total): the listing covers all time.
  assert.equal(done.coveredSince, 0);
  // One session read; the token went with every request after it.
  assert.equal(p.requests.filter((r) => r.url === '/api/auth/session').length, 1);
  for (const r of p.requests.filter((r) => r.url.startsWith('/backend-api/'))) {
    assert.equal(r.headers.authorization, 'Bearer tok-1');
  }
  assert.ok(logs(p).includes('[provider-index-script] sidebar: 3 projects, 3 foldered conversations'));
});

test('ChatGPT: a refused limit falls back to the other paths, then to the sidebar links', async () => {
  const bare = page({
    url: 'https://chatgpt.com/c/x',
    routes: [['GET', LIST_ORDERED, 422], ['GET', LIST_PLAIN, 422], ['GET', LIST_BARE, json(ITEMS)],
             ['GET', SIDEBAR, 500]],
  });
  await runIn(bare, chatgptIndex);
  assert.equal(reports(bare, 'finish_provider_thread_index')[0].threads.length, 4);
  assert.ok(logs(bare).includes('[provider-index-script] sidebar fetch failed: 500'));

  const links = page({
    url: 'https://chatgpt.com/',
    html: `<nav><a href="/c/one">  One  </a><a href="/g/g-p-1/c/t%C3%BCr?x=1">Tür</a>
           <a href="/c/one#top">One renamed</a><a href="/c/">no id</a><a href="/c/empty"> </a></nav>`,
    routes: [['GET', LIST_ORDERED, json({ items: [] })], ['GET', LIST_PLAIN, json([])],
             ['GET', LIST_BARE, json({ items: [], total: 0 })], ['GET', SIDEBAR, json({ items: [] })]],
  });
  const before = Date.now();
  await runIn(links, chatgptIndex);
  const [done] = reports(links, 'finish_provider_thread_index');
  assert.deepEqual(done.threads.map((t) => [t.remoteThreadId, t.title, t.projectName]),
                   [['one', 'One renamed', null], ['tür', 'Tür', null]]);
  assert.ok(done.threads[0].updatedAt >= before - 2 && done.threads[0].updatedAt <= Date.now() - 2);
  assert.equal(done.threads[1].updatedAt - done.threads[0].updatedAt, 1);
  // Links say nothing of what the list holds.
  assert.equal('coveredSince' in done, false);
});

// How far back a listing holds every conversation: what a New Chat's cut-off send is judged by.
test('ChatGPT: the list says since when it holds every conversation, or nothing when it cannot', async () => {
  const at = (iso) => Date.parse(iso);
  const cases = [
    ['the whole list', { ...ITEMS, items: ITEMS.items.slice(0, 2), total: 2 }, 0],
    ['the newest of more', { items: ITEMS.items.slice(0, 3), total: 40, has_missing_conversations: false },
     Math.min(at('2025-11-02T09:30:00.123Z'), 1762075800250, 1762075800123)],
    ['an item without its time', { items: ITEMS.items, total: 40 }, undefined],
    ['more missing', { items: ITEMS.items.slice(0, 2), total: 2, has_missing_conversations: true }, undefined],
    ['a bare list', ITEMS.items.slice(0, 2), undefined],
  ];
  for (const [name, answer, covered] of cases) {
    const p = page({ url: 'https://chatgpt.com/', routes: [['GET', LIST_ORDERED, json(answer)], ['GET', SIDEBAR, json({ items: [] })]] });
    await runIn(p, chatgptIndex);
    const [done] = reports(p, 'finish_provider_thread_index');
    assert.equal(done.coveredSince, covered, name);
  }
});

test('ChatGPT: five failed passes report the last error; a bad link fails its pass', async () => {
  const p = page({
    url: 'https://chatgpt.com/',
    html: '<a href="/c/%E0%A4%A">broken</a>',
    routes: [['GET', LIST_ORDERED, 'network'], ['GET', LIST_PLAIN, json({ items: [] })],
             ['GET', LIST_BARE, json({ items: [] })]],
  });
  await runIn(p, chatgptIndex);
  assert.deepEqual(p.waits, [1500, 3000, 5000, 8000]);
  assert.equal(p.requests.filter((r) => r.url.startsWith('/backend-api/conversations')).length, 15);
  assert.deepEqual(reports(p, 'provider_index_failed'), [{ service: 'chatgpt', message: 'URI malformed' }]);

  const empty = page({ url: 'https://chatgpt.com/', routes: [['GET', LIST_BARE, 500]] });
  await runIn(empty, chatgptIndex);
  assert.deepEqual(reports(empty, 'provider_index_failed'),
                   [{ service: 'chatgpt', message: '500 Error from /backend-api/conversations' }]);
  assert.deepEqual(reports(empty, 'finish_provider_thread_index'), []);
});

test('ChatGPT and Claude: a page off the provider refuses at once', async () => {
  for (const [script, url, service, message] of [
    [chatgptIndex, 'https://chatgpt.com.example.net/', 'chatgpt', 'Open or log into ChatGPT first.'],
    [chatgptIndex, 'https://auth.openai.com/log-in', 'chatgpt', 'Open or log into ChatGPT first.'],
    [claudeIndex, 'https://claude.ai.example.com/', 'claude', 'Open or log into Claude first.'],
  ]) {
    const p = page({ url });
    await runIn(p, script);
    assert.deepEqual(reports(p, 'provider_index_failed'), [{ service, message }], url);
    assert.equal(p.requests.length, 0);
  }
  const sub = page({ url: 'https://eu.chatgpt.com/', routes: [['GET', LIST_ORDERED, json(ITEMS)]] });
  await runIn(sub, chatgptIndex);
  assert.equal(reports(sub, 'finish_provider_thread_index').length, 1);
});

const ORG = 'b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30';
const ORGANIZATIONS = [
  { id: 40211, uuid: '0d3c5b7a-0000-4000-8000-00000000aaaa', capabilities: [] },
  { id: 40212, uuid: ORG, capabilities: ['claude_max', 'chat'] },
];
const CONVERSATIONS = [
  { uuid: 'k-1', name: 'Plan', created_at: '2025-10-01T10:00:00.000000+00:00',
    updated_at: '2025-11-02T10:04:00.100000Z', project_uuid: 'proj-1', is_starred: false },
  { uuid: 'k-2', name: '', created_at: '2025-10-02T10:00:00Z', updated_at: null, project_uuid: null },
  { id: 77, name: 'Integer id', project: { uuid: 'proj-x', name: 'Inline' } },
  { name: 'no id' },
  { uuid: 'k-1', name: 'Plan again', updated_at: 'garbage', project: { uuid: 'proj-1' } },
];

test('Claude: one page of conversations with their project names', async () => {
  const before = Date.now();
  const p = page({
    url: 'https://claude.ai/new',
    routes: [['GET', /^\/api\/organizations$/, json(ORGANIZATIONS)],
             ['GET', new RegExp(`^/api/organizations/${ORG}/projects$`),
              json([{ uuid: 'proj-1', name: 'Research' }, { uuid: 'proj-2', name: '' }, { name: 'no uuid' }])],
             ['GET', new RegExp(`^/api/organizations/${ORG}/chat_conversations\\?limit=200$`), json(CONVERSATIONS)]],
  });
  await runIn(p, claudeIndex);
  const [done] = reports(p, 'finish_provider_thread_index');
  assert.equal(done.service, 'claude');
  assert.deepEqual(done.threads.map((t) => [t.remoteThreadId, t.title, t.projectName]), [
    ['k-1', 'Plan', 'Research'], ['k-2', 'Untitled Claude chat', null], ['77', 'Integer id', 'Inline'],
    ['k-1', 'Plan again', 'Research'],
  ]);
  assert.equal(done.threads[0].updatedAt, Date.parse('2025-11-02T10:04:00.100Z'));
  assert.equal(done.threads[1].updatedAt, Date.parse('2025-10-02T10:00:00Z'));
  assert.ok(done.threads[3].updatedAt >= before);
  assert.ok(logs(p).includes('[claude-index] indexed 4 conversations'));
  for (const r of p.requests) assert.equal(r.headers.accept, 'application/json');
});

test('Claude: an empty account lists nothing; failures are retried four times', async () => {
  const empty = page({
    url: 'https://claude.ai/',
    routes: [['GET', /^\/api\/organizations$/, json(ORGANIZATIONS)],
             ['GET', /\/projects$/, 403], ['GET', /chat_conversations/, json({ data: [], has_more: false })]],
  });
  await runIn(empty, claudeIndex);
  assert.deepEqual(reports(empty, 'finish_provider_thread_index'), [{ service: 'claude', threads: [] }]);
  assert.deepEqual(empty.waits, []);

  const failing = page({ url: 'https://claude.ai/', routes: [['GET', /^\/api\/organizations$/, [500, 500, 500, 502]]] });
  await runIn(failing, claudeIndex);
  assert.deepEqual(failing.waits, [1500, 3000, 6000]);
  assert.deepEqual(reports(failing, 'provider_index_failed'),
                   [{ service: 'claude', message: '502 from /api/organizations' }]);

  const noOrg = page({ url: 'https://claude.ai/', routes: [['GET', /^\/api\/organizations$/, json({ error: 'x' })]] });
  await runIn(noOrg, claudeIndex);
  assert.deepEqual(reports(noOrg, 'provider_index_failed'), [{ service: 'claude', message: 'no organization found' }]);

  const late = page({ url: 'https://claude.ai/',
                      routes: [['GET', /^\/api\/organizations$/, ['network', json(ORGANIZATIONS)]],
                               ['GET', /chat_conversations/, json([{ uuid: 'k-9', name: 'Late' }])]] });
  await runIn(late, claudeIndex);
  assert.equal(reports(late, 'finish_provider_thread_index')[0].threads[0].remoteThreadId, 'k-9');
  assert.deepEqual(late.waits, [1500]);
});

test('The scripts without a way to call send nothing; a rejection goes to the console', async () => {
  const silent = page({ url: 'https://claude.ai/', invoke: false,
                        routes: [['GET', /^\/api\/organizations$/, json(ORGANIZATIONS)],
                                 ['GET', /chat_conversations/, json([])]] });
  await runIn(silent, claudeIndex);
  assert.deepEqual(silent.calls, []);

  const refused = page({ url: 'https://claude.ai/', routes: [['GET', /^\/api\/organizations$/, json(ORGANIZATIONS)],
                                                             ['GET', /chat_conversations/, json([])]] });
  refused.w.__ORVANEL_INTERNALS__.invoke = async () => { throw 'Command not allowed'; };
  await runIn(refused, claudeIndex);
  assert.ok(refused.consoleLines.some(([level, line]) => level === 'error' &&
                                      line.startsWith('[Orvanel] claude index invoke failed')));
});

// A listing asked for under a refresh's id hands the id back with its report, done or failed, so
// the refresh that asked tells its own answer from another listing's.
test('a listing asked for by a refresh names that refresh in its report', async () => {
  const chatgptAsked = render({ script: 'chatgpt_index', service: 'chatgpt', requestId: 'refresh-7' });
  const listed = page({ url: 'https://chatgpt.com/',
                        routes: [['GET', ...SESSION], ['GET', LIST_ORDERED, json(ITEMS)], ['GET', SIDEBAR, json(PROJECTS)]] });
  await runIn(listed, chatgptAsked);
  assert.equal(reports(listed, 'finish_provider_thread_index')[0].requestId, 'refresh-7');
  const elsewhere = page({ url: 'https://example.com/' });
  await runIn(elsewhere, chatgptAsked);
  assert.deepEqual(reports(elsewhere, 'provider_index_failed'),
                   [{ service: 'chatgpt', message: 'Open or log into ChatGPT first.', requestId: 'refresh-7' }]);

  const claudeAsked = render({ script: 'claude_index', claudeHost: 'claude.ai', requestId: 'refresh-8' });
  const empty = page({ url: 'https://claude.ai/',
                       routes: [['GET', /^\/api\/organizations$/, json(ORGANIZATIONS)],
                                ['GET', /\/projects$/, 403], ['GET', /chat_conversations/, json({ data: [], has_more: false })]] });
  await runIn(empty, claudeAsked);
  assert.deepEqual(reports(empty, 'finish_provider_thread_index'), [{ service: 'claude', threads: [], requestId: 'refresh-8' }]);
  const failing = page({ url: 'https://claude.ai/', routes: [['GET', /^\/api\/organizations$/, json({ error: 'x' })]] });
  await runIn(failing, claudeAsked);
  assert.deepEqual(reports(failing, 'provider_index_failed'),
                   [{ service: 'claude', message: 'no organization found', requestId: 'refresh-8' }]);
});
