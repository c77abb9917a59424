// The ChatGPT window's document-start script in a jsdom page on the ChatGPT origin, against a
// fixture of the endpoints the page loads and the helpers call, in the shapes the service
// answers with. The script is built by the program's own C++ (orv_render_chatgpt_init).
// Timers are the test's: nothing waits for real time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { json, providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const renderInit = renderTool('windows', 'tests', 'orv_render_chatgpt_init');
// The reader the program evaluates after each load; the silent import goes through it.
const renderReader = renderTool('import', 'tests', 'orv_render_import_script');
const ID_CASES = JSON.parse(fs.readFileSync(path.join(repo, 'scripts', 'tests', 'chatgpt_conversation_ids.json'), 'utf8'));

const START = 1765843200000;
const CONV = '6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6';

let script = null;
function render() {
  if (script) return script;
  script = renderInit();
  return script;
}

// ---- The service's answers -------------------------------------------------------------------

const node = (id, parent, children, message) => ({ id, message, parent, children });
const msg = (id, role, parts, time, extra = {}) => ({
  id, author: { role, name: null, metadata: {} }, create_time: time, update_time: null,
  content: { content_type: 'text', parts }, status: 'finished_successfully', end_turn: true,
  weight: 1.0, metadata: {}, recipient: 'all', channel: null, ...extra,
});

// One conversation as the web answer has it: the root is not the first key, a hidden system
// message, a reasoning note, a tool call and its answer, an edit that left an abandoned branch,
// an image part before the text, and message ids that differ from node ids.
function conversation(overrides = {}) {
  const mapping = {
    'n-sys': node('n-sys', 'client-created-root', ['n-u1'], msg('m-sys', 'system', [''], null,
      { content: { content_type: 'text', parts: [''] }, metadata: { is_visually_hidden_from_conversation: true } })),
    'client-created-root': { id: 'client-created-root', children: ['n-sys'] },
    'n-u1': node('n-u1', 'n-sys', ['n-a1'], msg('m-u1', 'user', ['Plan three days in Rome'], 1765843100.123456)),
    'n-a1': node('n-a1', 'n-u1', ['n-think'], msg('m-a1', 'assistant', ['Day one: the Colosseum.'], 1765843105.5)),
    'n-think': node('n-think', 'n-a1', ['n-u2', 'n-u2b'], msg('m-think', 'assistant', [], 1765843110,
      { content: { content_type: 'reasoning_recap', content: 'Thought for 12s' } })),
    'n-u2b': node('n-u2b', 'n-think', ['n-a2b'], msg('m-u2b', 'user', ['And food? (first try)'], 1765843120)),
    'n-a2b': node('n-a2b', 'n-u2b', [], msg('m-a2b', 'assistant', ['Pizza everywhere.'], 1765843125)),
    'n-u2': node('n-u2', 'n-think', ['n-tool'], msg('m-u2', 'user', [
      { content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_00000000aa', size_bytes: 4096,
        width: 512, height: 512 },
      'And food?'], 1765843130,
      { content: { content_type: 'multimodal_text', parts: [
        { content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_00000000aa', size_bytes: 4096 },
        { content_type: 'image_asset_pointer', image_url: 'https://files.oaiusercontent.com/file-abc?se=1' },
        'And food?'] } })),
    'n-tool': node('n-tool', 'n-u2', ['n-tool-answer'], msg('m-tool', 'assistant', ['search("Rome food")'], 1765843131,
      { recipient: 'web.run', content: { content_type: 'code', language: 'unknown', text: 'search("Rome food")' } })),
    'n-tool-answer': node('n-tool-answer', 'n-tool', ['n-a2'], msg('m-tool-answer', 'tool', ['results'], 1765843132)),
    'n-a2': node('n-a2', 'n-tool-answer', [], msg('m-a2', 'assistant', ['Try cacio e pepe.'], 1765843140000.4)),
  };
  return Object.assign({
    title: 'Rome trip', create_time: 1765843100.1, update_time: 1765843140.9, mapping,
    moderation_results: [], current_node: 'n-a2', conversation_id: CONV, is_archived: false,
    safe_urls: [], default_model_slug: 'gpt-4o',
  }, overrides);
}

const LIST = {
  items: [{ id: CONV, title: 'Rome trip', create_time: '2025-12-15T23:58:20.101223+00:00',
            update_time: '2025-12-15T23:59:00.902212+00:00', mapping: null, current_node: null,
            is_archived: false, workspace_id: null }],
  total: 1, limit: 28, offset: 0, has_missing_conversations: false,
};

// ---- The page ------------------------------------------------------------------------------

// The page's own request class, with the static members real pages read.
function pageXhrClass(w, page) {
  return class XMLHttpRequest extends w.EventTarget {
    static UNSENT = 0;
    static OPENED = 1;
    static HEADERS_RECEIVED = 2;
    static LOADING = 3;
    static DONE = 4;
    constructor() {
      super();
      this.readyState = 0;
      this.status = 0;
      this.responseType = '';
      this.responseText = '';
      this.headers = {};
    }
    open(method, url) { this.method = method; this.url = String(url); this.readyState = 1; }
    setRequestHeader() {}
    getResponseHeader(name) { return this.headers[name.toLowerCase()] || null; }
    send() {
      const answer = page.answerFor(this.url, this.method || 'GET');
      Promise.resolve(answer).then(async (response) => {
        this.status = response.status;
        this.headers['content-type'] = response.headers.get('content-type');
        const text = await response.text();
        this.responseText = text;
        if (this.responseType === 'json') this.response = JSON.parse(text);
        this.readyState = 4;
        this.dispatchEvent(new w.Event('load'));
      });
    }
  };
}

function chatgptPage({ url = `https://chatgpt.com/c/${CONV}`, routes = {}, rejectImport = false } = {}) {
  const page = providerPage({
    url, html: '<!doctype html><html><head><title>Rome trip - ChatGPT</title></head><body></body></html>',
    now: START, timers: 'clock',
    answer: (command) => {
      if (command === 'finish_provider_thread_import' && rejectImport) {
        throw new Error(`Command ${command} not found`);
      }
      return null;
    },
    fetch: ({ url: address, method }) => page.answerFor(address, method),
  });
  const { w } = page;

  const defaults = {
    'GET /api/auth/session': () => json({ user: { id: 'user-1' }, expires: '2026-03-01T00:00:00.000Z',
                                          accessToken: 'eyJhbGciOi.token' }),
    [`GET /backend-api/conversation/${CONV}`]: () => json(conversation()),
    'GET /backend-api/conversations': () => json(LIST),
  };
  page.answerFor = (address, method) => {
    const parsed = new URL(address, w.location.href);
    const key = `${method.toUpperCase()} ${parsed.pathname}`;
    const route = routes[key] || defaults[key];
    return route ? route(parsed, method) : json({ detail: 'Not Found' }, 404);
  };
  w.XMLHttpRequest = pageXhrClass(w, page);
  page.run = () => w.eval(render());
  page.runWithReader = () => {
    w.eval(render());
    w.eval(renderReader({ script: 'pending_import_resume' }));
  };
  page.debug = () => page.calls.filter((c) => c.command === 'debug_log').map((c) => c.args.message);
  page.imports = () => page.calls.filter((c) => c.command === 'finish_provider_thread_import').map((c) => c.args);
  return page;
}

async function flush() {
  for (let i = 0; i < 6; i++) await new Promise((resolve) => setImmediate(resolve));
}

async function advance(p, ms) {
  const target = p.clock.now + ms;
  for (;;) {
    await flush();
    p.timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
    if (!p.timers.length || p.timers[0].at > target) break;
    const t = p.timers.shift();
    p.clock.now = t.at;
    t.fn();
  }
  p.clock.now = target;
  await flush();
}

// ---- Tests ---------------------------------------------------------------------------------

test('installs once on ChatGPT pages and nowhere else', async () => {
  const p = chatgptPage();
  const pageFetch = p.w.fetch;
  const PageXhr = p.w.XMLHttpRequest;
  p.w.__orvanel = { keep: 1 };
  p.run();
  await flush();
  assert.notEqual(p.w.fetch, pageFetch);
  assert.notEqual(p.w.XMLHttpRequest, PageXhr);
  assert.equal(p.w.__orvanelProviderInitInstalled, true);
  assert.deepEqual(p.debug(), ['[provider-net] provider network observer installed',
                               '[provider-net] workspace helpers installed']);
  assert.equal(p.w.__orvanel.keep, 1);
  assert.equal(p.w.__orvanel.ensureWorkspace, p.w.__orvanel.ensureProject);
  assert.equal(p.w.__orvanel.getAccessToken, undefined);
  p.w.__orvanelQueuedBridgeImports = { x: 1 };
  p.w.__orvanelFlushQueuedBridgeImports();
  assert.deepEqual(Object.keys(p.w.__orvanelQueuedBridgeImports), []);

  const wrapped = p.w.fetch;
  const helpers = p.w.__orvanel.ensureProject;
  p.run();
  await flush();
  assert.equal(p.w.fetch, wrapped);
  assert.equal(p.w.__orvanel.ensureProject, helpers);
  assert.equal(p.debug().length, 2);

  for (const url of ['https://www.chatgpt.com/', 'https://chat.openai.com/c/1']) {
    const q = chatgptPage({ url });
    q.run();
    assert.equal(q.w.__orvanelProviderInitInstalled, true, url);
  }
  for (const url of ['https://chatgpt.com.example.net/', 'https://accounts.google.com/signin',
                     'https://auth.openai.com/log-in', 'https://notchatgpt.com/']) {
    const q = chatgptPage({ url });
    const before = q.w.fetch;
    q.run();
    await flush();
    assert.equal(q.w.fetch, before, url);
    assert.equal(q.w.__orvanel, undefined, url);
    assert.deepEqual(q.calls, [], url);
  }
});

test('a conversation the page fetches is captured before the page sees it, and imported once', async () => {
  const p = chatgptPage();
  p.runWithReader();
  const response = await p.w.fetch(`/backend-api/conversation/${CONV}`);
  // The page still reads its own answer.
  assert.equal((await response.json()).title, 'Rome trip');
  const captured = p.w.__orvanelCapturedConversations[CONV];
  assert.equal(captured.url, `/backend-api/conversation/${CONV}`);
  assert.equal(captured.capturedAt, START);
  assert.equal(captured.data.current_node, 'n-a2');
  assert.ok(p.debug().includes(`[provider-net] fetch 200 /backend-api/conversation/${CONV}`));
  assert.ok(p.debug().includes(`[provider-net] captured ${CONV} from /backend-api/conversation/${CONV} mapping=11 messages=0`));

  // Loaded again within 250 ms with a new leaf: one import, of the later payload.
  await advance(p, 100);
  const later = conversation();
  later.mapping['n-a3'] = node('n-a3', 'n-a2', [], msg('m-a3', 'assistant', ['Also supplì.'], 1765843150));
  later.mapping['n-a2'].children = ['n-a3'];
  later.current_node = 'n-a3';
  const routes = { [`GET /backend-api/conversation/${CONV}`]: () => json(later) };
  const q = chatgptPage({ routes });
  p.answerFor = q.answerFor;
  await p.w.fetch(`https://chatgpt.com/backend-api/conversation/${CONV}`);
  await advance(p, 249);
  assert.equal(p.imports().length, 0);
  await advance(p, 1);
  assert.equal(p.imports().length, 1);
  const sent = p.imports()[0];
  assert.equal(sent.service, 'chatgpt');
  assert.equal(sent.remoteThreadId, CONV);
  assert.equal(sent.title, 'Rome trip');
  assert.equal(sent.silent, true);
  assert.deepEqual(sent.turns.map((t) => [t.role, t.plainText, t.sourceNodeId, t.createdAt]), [
    ['user', 'Plan three days in Rome', 'n-u1', 1765843100123],
    ['assistant', 'Day one: the Colosseum.', 'n-a1', 1765843105500],
    ['user', 'And food?', 'n-u2', 1765843130000],
    ['assistant', 'Try cacio e pepe.', 'n-a2', 1765843140000],
    ['assistant', 'Also supplì.', 'n-a3', 1765843150000],
  ]);
  assert.deepEqual(sent.turns[2].imageUrls, ['https://files.oaiusercontent.com/file-abc?se=1']);
  assert.ok(sent.turns.every((t) => t.source === 'json_mapping'));
  assert.equal(sent.debugInfo.selectedBy, 'branch');
  assert.equal(sent.debugInfo.currentNode, 'n-a3');
  assert.equal(sent.debugInfo.mappingNodes, 12);
  assert.ok(p.debug().includes(`[provider-import-json] auto-importing captured ${CONV} turns=5`));

  // The same conversation again: no second import.
  await p.w.fetch(`/backend-api/conversation/${CONV}`);
  await advance(p, 1000);
  assert.equal(p.imports().length, 1);
});

test('a page load the reader fetches again within the debounce is imported by the reader only', async () => {
  const p = chatgptPage();
  p.runWithReader();
  // The page loads the conversation a forced sync reloaded it for; before the debounce ends
  // the sync's reader fetches it itself and posts it.
  await p.w.fetch(`/backend-api/conversation/${CONV}`);
  await advance(p, 100);
  p.w.__orvanelReaderFetch = true;
  await p.w.fetch(`/backend-api/conversation/${CONV}`);
  p.w.__orvanelReaderFetch = false;
  await advance(p, 1000);
  assert.equal(p.imports().length, 0);
  // A later change the page loads is still imported.
  const later = conversation();
  later.mapping['n-a3'] = node('n-a3', 'n-a2', [], msg('m-a3', 'assistant', ['Also supplì.'], 1765843150));
  later.mapping['n-a2'].children = ['n-a3'];
  later.current_node = 'n-a3';
  p.answerFor = chatgptPage({ routes: { [`GET /backend-api/conversation/${CONV}`]: () => json(later) } }).answerFor;
  await p.w.fetch(`/backend-api/conversation/${CONV}`);
  await advance(p, 1000);
  assert.equal(p.imports().length, 1);
});

test('the request class keeps its constants and behaviour, and its answers are captured', async () => {
  const p = chatgptPage();
  const PageXhr = p.w.XMLHttpRequest;
  p.run();
  const Xhr = p.w.XMLHttpRequest;
  assert.deepEqual([Xhr.UNSENT, Xhr.OPENED, Xhr.HEADERS_RECEIVED, Xhr.LOADING, Xhr.DONE], [0, 1, 2, 3, 4]);
  assert.equal(Xhr.prototype, PageXhr.prototype);
  assert.throws(() => Xhr(), TypeError);
  const xhr = new Xhr();
  assert.ok(xhr instanceof PageXhr);
  assert.ok(xhr instanceof Xhr);
  let pageSaw = null;
  xhr.addEventListener('load', () => { pageSaw = [xhr.readyState === Xhr.DONE, JSON.parse(xhr.responseText).title]; });
  xhr.open('GET', `/backend-api/conversation/${CONV}`);
  xhr.send();
  await flush();
  assert.deepEqual(pageSaw, [true, 'Rome trip']);
  assert.equal(p.w.__orvanelCapturedConversations[CONV].data.title, 'Rome trip');
  assert.ok(p.debug().includes(`[provider-net] xhr 200 /backend-api/conversation/${CONV}`));

  // A broken answer is logged and the page still gets it.
  const bad = chatgptPage({ routes: { [`GET /backend-api/conversation/${CONV}`]: () => new Response('{"mapping":', {
    status: 200, headers: { 'content-type': 'application/json' } }) } });
  bad.run();
  const broken = new bad.w.XMLHttpRequest();
  let loaded = false;
  broken.addEventListener('load', () => { loaded = true; });
  broken.open('GET', `/backend-api/conversation/${CONV}`);
  broken.send();
  await flush();
  assert.equal(loaded, true);
  assert.ok(bad.debug().some((l) => l.startsWith(`[provider-net] xhr inspect failed /backend-api/conversation/${CONV}: `)));
  const answer = await bad.w.fetch(`/backend-api/conversation/${CONV}`);
  assert.equal(await answer.text(), '{"mapping":');
  assert.ok(bad.debug().some((l) => l.startsWith(`[provider-net] fetch inspect failed /backend-api/conversation/${CONV}: `)));
});

test('a conversation list is stored under the page conversation, by the one id rule, and never imported', async () => {
  for (const [url, id] of ID_CASES) {
    const p = chatgptPage({ url });
    p.run();
    if (!p.w.__orvanelProviderInitInstalled) continue;
    await p.w.fetch('/backend-api/conversations?offset=0&limit=28&order=updated');
    await advance(p, 1000);
    assert.deepEqual(Object.keys(p.w.__orvanelCapturedConversations), id ? [id] : [], url);
    assert.equal(p.imports().length, 0, url);
  }
});

test('captures during a send or a session transition are kept but not imported; the next one is', async () => {
  for (const flag of ['__orvanelProviderBridgeActive', '__orvanelSessionTransitionActive']) {
    const p = chatgptPage();
    p.runWithReader();
    p.w[flag] = true;
    await p.w.fetch(`/backend-api/conversation/${CONV}`);
    await advance(p, 1000);
    assert.equal(p.imports().length, 0);
    assert.ok(p.w.__orvanelCapturedConversations[CONV]);
    const word = flag === '__orvanelProviderBridgeActive' ? 'active bridge send' : 'session transition';
    assert.ok(p.debug().includes(`[provider-net] skipping auto-import during ${word} ${CONV}`));
    p.w[flag] = false;
    await p.w.fetch(`/backend-api/conversation/${CONV}`);
    await advance(p, 250);
    assert.equal(p.imports().length, 1, flag);
  }
});

test('branches: a missing current node takes the longest branch; no branch turns sends all by time', async () => {
  const p = chatgptPage({ routes: { [`GET /backend-api/conversation/${CONV}`]: () =>
    json(conversation({ current_node: 'gone', title: null })) } });
  p.runWithReader();
  await p.w.fetch(`/backend-api/conversation/${CONV}`);
  await advance(p, 250);
  const sent = p.imports()[0];
  assert.equal(sent.title, 'Rome trip - ChatGPT');
  // Both branches hold four turns; the first leaf in mapping order wins the tie.
  assert.deepEqual(sent.turns.map((t) => t.sourceNodeId), ['n-u1', 'n-a1', 'n-u2b', 'n-a2b']);
  assert.equal(sent.debugInfo.currentBranchTurns, 0);
  assert.equal(sent.debugInfo.branchSummaries[0].turns, 4);

  // Children that never arrived: no branch from a leaf reaches a turn, so all turns go, by time;
  // the thinking-time note is dropped.
  const loose = {
    c: node('c', 'not-loaded', [], msg('m-c', 'assistant', ['Thought for 3s'], 1765843300)),
    b: node('b', 'r', ['missing-2'], msg('m-b', 'assistant', ['Second'], 1765843200)),
    r: { id: 'r', children: ['a', 'b'] },
    a: node('a', 'r', ['missing-1'], Object.assign(msg('m-a', 'user', ['First'], null),
                                                    { create_time: undefined, created_at: '2025-12-15T23:59:00Z' })),
  };
  const q = chatgptPage({ routes: { [`GET /backend-api/conversation/${CONV}`]: () =>
    json({ mapping: loose, current_node: null, conversation_id: CONV }) } });
  q.runWithReader();
  await q.w.fetch(`/backend-api/conversation/${CONV}`);
  await advance(q, 250);
  const all = q.imports()[0];
  assert.deepEqual(all.turns.map((t) => [t.plainText, t.createdAt]),
                   [['First', Date.parse('2025-12-15T23:59:00Z')], ['Second', 1765843200000]]);
  assert.equal(all.title, 'Rome trip - ChatGPT');
  assert.equal(all.debugInfo.selectedBy, 'all');
});

test('an emoji at any place of a text stays whole in the previews the import sends', async () => {
  // The previews cut at 220 and 260 characters; an emoji across either cut used to leave half
  // a character (a lone surrogate) in the call, which the native side refused whole.
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
  for (const at of [10, 219, 259]) {
    const text = 'x'.repeat(at) + '\u{1F600}' + 'y'.repeat(300);
    const data = conversation();
    data.mapping['n-a2'].message.content.parts = [text + ' Now back to your system'];
    const p = chatgptPage({ routes: { [`GET /backend-api/conversation/${CONV}`]: () => json(data) } });
    p.runWithReader();
    await p.w.fetch(`/backend-api/conversation/${CONV}`);
    await advance(p, 250);
    const sent = p.imports()[0];
    const debug = JSON.stringify(sent.debugInfo);
    assert.ok(!lone.test(debug), `emoji at ${at}`);
    assert.ok(!lone.test(JSON.stringify(sent.turns)), `emoji at ${at}`);
    const preview = sent.debugInfo.selectedTail.at(-1).text;
    assert.equal(Array.from(preview).length, 220);
    assert.equal(Array.from(sent.debugInfo.markerNodes[0].text).length, 260);
  }
});

test('a refused silent import is logged and the page goes on', async () => {
  const p = chatgptPage({ rejectImport: true });
  p.runWithReader();
  await p.w.fetch(`/backend-api/conversation/${CONV}`);
  await advance(p, 250);
  await flush();
  assert.ok(p.console.some(([level, line]) => level === 'error' &&
    line.startsWith('[Orvanel] provider invoke failed Error: Command finish_provider_thread_import not found')));
  const again = await p.w.fetch(`/backend-api/conversation/${CONV}`);
  assert.equal(again.status, 200);
});

test('the page helpers: projects, assignments and renames with the page session', async () => {
  const sidebar = { items: [
    { gizmo: { gizmo: { id: 'g-p-111', display: { name: 'Travel' }, gizmo_type: 'snorlax' },
               conversations: { items: [] } } },
    { gizmo: { gizmo: { id: 'g-p-222', display: { name: 'Work' } } } },
  ], cursor: null };
  const routes = {
    'GET /backend-api/gizmos/snorlax/sidebar': () => json(sidebar),
    'POST /backend-api/projects': () => json({ resource: { gizmo: { id: 'g-p-new' } } }),
    [`PATCH /backend-api/conversation/${CONV}`]: () => json({ success: true }),
    'PATCH /backend-api/gizmos/g-p-111': () => json({ resource: {} }),
  };
  const p = chatgptPage({ routes });
  p.run();
  const api = p.w.__orvanel;
  assert.equal(await api.ensureProject('Travel', true), 'g-p-111');
  assert.deepEqual(p.requests.map((r) => [r.method, r.url]), [
    ['GET', '/api/auth/session'],
    ['GET', '/backend-api/gizmos/snorlax/sidebar?owned_only=true&conversations_per_gizmo=0&limit=50'],
  ]);
  assert.equal(p.requests[1].init.headers.Authorization, 'Bearer eyJhbGciOi.token');
  assert.equal(p.requests[1].init.credentials, 'include');
  assert.equal(await api.ensureWorkspace('Recipes'), 'g-p-new');
  const create = p.requests.at(-1);
  assert.deepEqual([create.method, create.url, JSON.parse(create.init.body)],
                   ['POST', '/backend-api/projects', { name: 'Recipes', instructions: '' }]);
  assert.equal(create.init.headers['Content-Type'], 'application/json');

  assert.equal(await api.assignConversationToWorkspace(CONV, 'g-p-111'), true);
  assert.deepEqual(JSON.parse(p.requests.at(-1).init.body), { gizmo_id: 'g-p-111' });
  assert.equal(await api.renameWorkspace('g-p-111', 'Trips'), true);
  assert.deepEqual(JSON.parse(p.requests.at(-1).init.body), { display: { name: 'Trips' } });
  assert.equal(await api.renameConversation(CONV, 'Rome, 3 days'), true);
  assert.deepEqual([p.requests.at(-1).method, JSON.parse(p.requests.at(-1).init.body)],
                   ['PATCH', { title: 'Rome, 3 days' }]);
  // An id stays one path segment.
  await assert.rejects(api.renameConversation('a/../b', 'x'), { message: 'renameConversation failed: 404' });
  assert.equal(p.requests.at(-1).url, '/backend-api/conversation/a%2F..%2Fb');
  await assert.rejects(api.renameWorkspace('g-p-999', 'x'), { message: 'renameProject failed: 404' });
  await assert.rejects(api.assignConversationToProject('nope', 'g'), { message: 'assignConversationToProject failed: 404' });
  // The token is never logged or handed over.
  assert.ok(!JSON.stringify(p.calls).includes('eyJhbGciOi'));

  // Sidebar refused: a project is created. Sidebar unreachable: the call rejects. Create
  // refused or without an id: its own texts. No token: no Authorization header.
  const cases = [
    [{ 'GET /backend-api/gizmos/snorlax/sidebar': () => json({ detail: 'x' }, 500) }, 'g-p-new'],
    [{ 'GET /backend-api/gizmos/snorlax/sidebar': () => 'network' }, /Load failed/],
    [{ 'POST /backend-api/projects': () => json({ detail: 'busy' }, 429), 'GET /backend-api/gizmos/snorlax/sidebar': () => json({ items: [] }) },
     /^ensureProject failed: 429$/],
    [{ 'POST /backend-api/projects': () => json({ resource: {} }) , 'GET /backend-api/gizmos/snorlax/sidebar': () => json({ items: [] }) },
     /^ensureProject: no gizmo id in response$/],
    [{ 'POST /backend-api/projects': () => json({ gizmo: { id: 'g-p-old-shape' } }), 'GET /backend-api/gizmos/snorlax/sidebar': () => json({ items: [] }),
       'GET /api/auth/session': () => json({}) }, 'g-p-old-shape'],
  ];
  for (const [override, expected] of cases) {
    const q = chatgptPage({ routes: Object.assign({}, routes, override) });
    q.run();
    if (expected instanceof RegExp) {
      await assert.rejects(q.w.__orvanel.ensureProject('Recipes'), { message: expected });
    } else {
      assert.equal(await q.w.__orvanel.ensureProject('Recipes'), expected);
    }
  }
  const noToken = chatgptPage({ routes: Object.assign({}, routes, { 'GET /api/auth/session': () => json({ detail: 'no' }, 403) }) });
  noToken.run();
  await noToken.w.__orvanel.renameConversation(CONV, 'x');
  assert.equal('Authorization' in noToken.requests.at(-1).init.headers, false);
});
