// The Claude import script in a jsdom Claude page against the web API's answers in their real
// shapes: `text` empty and the words in `content` blocks, one exchange sharing one created_at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { commands, json, logs, providerPage, render, reported, settle } from './import_page.mjs';

const ROOT = '00000000-0000-4000-8000-000000000000';
const ORG = 'b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30';
const CONV = '7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60';
const PLACEHOLDER = 'This block is not supported on your current device yet.';
const MARKER = '\n\n*🎨 Claude drawing*\n\n';
// The first bytes of a JPEG and of a PNG file, as the files' endpoints answer them.
const JPEG_HEAD = [0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01];
const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52];

const ORGANIZATIONS = [
  { id: 40211, uuid: '0d3c5b7a-0000-4000-8000-00000000aaaa', name: 'old@example.com', capabilities: [] },
  { id: 40212, uuid: ORG, name: 'me@example.com', capabilities: ['claude_max', 'chat'] },
];

function message(uuid, parent, sender, index, blocks, createdAt = '2025-11-02T10:00:00.218061+00:00') {
  return {
    uuid, text: '', sender, index, parent_message_uuid: parent,
    content: blocks.map((b) => (typeof b === 'string'
      ? { start_timestamp: createdAt, stop_timestamp: null, type: 'text', text: b, citations: [] } : b)),
    created_at: createdAt, updated_at: createdAt, truncated: false, attachments: [], files: [], files_v2: [],
    sync_sources: [],
  };
}

function tree(overrides = {}) {
  return Object.assign({
    uuid: CONV, name: 'Plans', summary: '', model: 'claude-opus-4-1-20250805',
    created_at: '2025-11-02T10:00:00.218061+00:00', updated_at: '2025-11-02T10:04:00Z',
    current_leaf_message_uuid: 'a2',
    chat_messages: [
      message('h1', ROOT, 'human', 0, ['First question']),
      message('a1', 'h1', 'assistant', 1, [' First answer']),
      // An edited question: the first version stays in the tree on a branch of its own.
      message('h2-old', 'a1', 'human', 2, ['Old second question'], '2025-11-02T10:01:00Z'),
      message('h2', 'a1', 'human', 4, ['Second question'], '2025-11-02T10:02:00.5Z'),
      message('a2', 'h2', 'assistant', 5, [{ type: 'tool_use', name: 'artifacts', input: {} }, 'Second answer'],
        '2025-11-02T10:02:00.5Z'),
    ],
  }, overrides);
}

function claudeRoutes(conversation = () => json(tree())) {
  return (request) => {
    if (request.url === '/api/organizations') return json(ORGANIZATIONS);
    if (request.url.startsWith('/api/organizations/')) return conversation(request);
    return null;
  };
}

function script(id = CONV) {
  return render({ script: 'claude_import', remoteThreadId: id });
}

async function run(options = {}, id = CONV) {
  const p = providerPage(Object.assign({ url: 'https://claude.ai/chat/' + CONV, routes: claudeRoutes() }, options));
  p.w.eval(script(id));
  await settle(p, () => reported(p));
  await settle(p);
  return p;
}

const finished = (p) => commands(p, 'finish_provider_thread_import');
const failed = (p) => commands(p, 'provider_import_failed');

test('the active branch is walked from the leaf back to the root and posted once', async () => {
  const p = await run();
  assert.equal(p.requests[1].url,
    `/api/organizations/${ORG}/chat_conversations/${CONV}?tree=True&rendering_mode=messages`);
  assert.equal(p.requests[1].init.credentials, 'include');
  assert.equal(finished(p).length, 1);
  const post = finished(p)[0].args;
  assert.equal(post.service, 'claude');
  assert.equal(post.title, 'Plans');
  assert.equal(post.silent, false);
  assert.deepEqual(post.turns, [
    { role: 'user', plainText: 'First question', renderedHtml: null, imageUrls: null,
      createdAt: Date.parse('2025-11-02T10:00:00.218Z'), source: 'claude-api', sourceNodeId: 'h1' },
    { role: 'assistant', plainText: ' First answer', renderedHtml: null, imageUrls: null,
      createdAt: Date.parse('2025-11-02T10:00:00.218Z'), source: 'claude-api', sourceNodeId: 'a1' },
    { role: 'user', plainText: 'Second question', renderedHtml: null, imageUrls: null,
      createdAt: Date.parse('2025-11-02T10:02:00.5Z'), source: 'claude-api', sourceNodeId: 'h2' },
    { role: 'assistant', plainText: 'Second answer', renderedHtml: null, imageUrls: null,
      createdAt: Date.parse('2025-11-02T10:02:00.5Z'), source: 'claude-api', sourceNodeId: 'a2' },
  ]);
  assert.ok(logs(p).includes('[claude-import] importing 4 turns for ' + CONV));
});

test('without a walkable leaf every message is taken in index order; a cut chain stops at the cut', async () => {
  const lost = await run({ routes: claudeRoutes(() => json(tree({ current_leaf_message_uuid: 'gone' }))) });
  assert.deepEqual(finished(lost)[0].args.turns.map((t) => t.sourceNodeId), ['h1', 'a1', 'h2-old', 'h2', 'a2']);

  const cut = tree();
  cut.chat_messages[3].parent_message_uuid = 'missing-parent';
  const partial = await run({ routes: claudeRoutes(() => json(cut)) });
  assert.deepEqual(finished(partial)[0].args.turns.map((t) => t.sourceNodeId), ['h2', 'a2']);
});

test('drawings the client is not shown become one marker per run; blank messages give no turn', async () => {
  const shapes = tree({
    name: null,
    current_leaf_message_uuid: null,
    chat_messages: [
      message('m1', ROOT, 'human', 0, ['Draw two boats']),
      message('m2', 'm1', 'assistant', 1, [PLACEHOLDER, PLACEHOLDER, 'Here they are.']),
      message('m3', 'm2', 'assistant', 2, [PLACEHOLDER, 'Between.', PLACEHOLDER]),
      Object.assign(message('m4', 'm3', 'assistant', 3, ['From the blocks.']), { text: PLACEHOLDER }),
      Object.assign(message('m5', 'm4', 'assistant', 4, ['ignored']), { text: 'Own text.' }),
      message('m6', 'm5', 'human', 5, ['   ']),
      Object.assign(message('m7', 'm6', undefined, 6, ['No sender.'])),
    ],
  });
  const p = await run({ routes: claudeRoutes(() => json(shapes)) });
  const post = finished(p)[0].args;
  assert.equal(post.title, 'Untitled Claude chat');
  assert.deepEqual(post.turns.map((t) => [t.role, t.plainText]), [
    ['user', 'Draw two boats'],
    ['assistant', MARKER + 'Here they are.'],
    ['assistant', MARKER + 'Between.' + MARKER],
    ['assistant', 'From the blocks.'],
    ['assistant', 'Own text.'],
    ['assistant', 'No sender.'],
  ]);
});

test('a page off the Claude site, or three failed tries, end in one failure report', async () => {
  for (const url of ['https://claude.ai.example.net/chat/x', 'https://accounts.google.com/']) {
    const away = await run({ url });
    assert.deepEqual(failed(away).map((c) => c.args),
      [{ service: 'claude', remoteThreadId: CONV, message: 'Open or log into Claude first.' }]);
    assert.equal(away.requests.length, 0);
  }

  const cases = [
    [() => json({ type: 'error', error: { type: 'not_found_error' } }, 404),
      `404 from /api/organizations/${ORG}/chat_conversations/${CONV}?tree=True&rendering_mode=messages`],
    [() => json({ type: 'error' }, 401), `401 from /api/organizations/${ORG}/chat_conversations/${CONV}?tree=True&rendering_mode=messages`],
    [() => new Response('<html>', { status: 200 }), /JSON|Unexpected/],
  ];
  for (const [answer, message] of cases) {
    const p = await run({ routes: claudeRoutes(answer) });
    assert.equal(finished(p).length, 0);
    assert.equal(failed(p).length, 1);
    if (typeof message === 'string') assert.equal(failed(p)[0].args.message, message);
    else assert.match(failed(p)[0].args.message, message);
    assert.deepEqual(p.waits, [1500, 3000]);
  }

  const noOrg = await run({ routes: (r) => (r.url === '/api/organizations' ? json([]) : null) });
  assert.equal(failed(noOrg)[0].args.message, 'no organization found');
});

test('the conversation id goes into the path as one segment', async () => {
  const p = await run({}, '../../x?y#z');
  assert.equal(p.requests[1].url,
    `/api/organizations/${ORG}/chat_conversations/..%2F..%2Fx%3Fy%23z?tree=True&rendering_mode=messages`);
  assert.equal(finished(p)[0].args.remoteThreadId, '../../x?y#z');
});

test('uploads: a picture alone is a turn with the picture, a document alone is named; hidden reasoning stays out', async () => {
  const at = '2025-11-02T10:06:00.100000+00:00';
  const picture = {
    file_kind: 'image', file_uuid: 'f-77', file_name: 'harbour.jpg', created_at: at,
    thumbnail_url: `/api/${ORG}/files/f-77/thumbnail`, preview_url: `/api/${ORG}/files/f-77/preview`,
    thumbnail_asset: { url: `/api/${ORG}/files/f-77/thumbnail`, file_variant: 'thumbnail', image_width: 400 },
    preview_asset: { url: `/api/${ORG}/files/f-77/preview`, file_variant: 'preview', image_width: 1200 },
  };
  const gone = { ...picture, file_uuid: 'f-78', preview_url: `/api/${ORG}/files/f-78/preview`, preview_asset: null,
                 thumbnail_url: 'https://elsewhere.example/t', thumbnail_asset: null };
  const shapes = tree({
    current_leaf_message_uuid: 'a3',
    chat_messages: [
      Object.assign(message('h1', ROOT, 'human', 0, [''], at), { files_v2: [picture], files: [picture] }),
      message('a1', 'h1', 'assistant', 1,
        [' <antThinking>The user wants the place named. Be brief.</antThinking>\n\nThat is Porto.'], at),
      Object.assign(message('h2', 'a1', 'human', 2, [''], at), {
        attachments: [{ file_name: 'notes.pdf', file_type: 'application/pdf', file_size: 48211, extracted_content: '' }] }),
      message('a2', 'h2', 'assistant', 3, ['The notes are a packing list.<antThinking>unfinished'], at),
      Object.assign(message('h3', 'a2', 'human', 4, ['And this one?'], at), { files_v2: [gone] }),
      message('a3', 'h3', 'assistant', 5, ['It did not come through.'], at),
    ],
  });
  const routes = claudeRoutes(() => json(shapes));
  const p = await run({ routes: (request) => {
    if (request.url === `/api/${ORG}/files/f-77/preview`) {
      return new Response(new Uint8Array(JPEG_HEAD), { status: 200, headers: { 'content-type': 'image/jpeg' } });
    }
    if (request.url.includes('/files/')) return null;
    return routes(request);
  }, html: '' });
  const post = finished(p)[0].args;
  assert.deepEqual(post.turns.map((t) => [t.role, t.plainText, t.imageUrls]), [
    ['user', '', ['data:image/jpeg;base64,' + Buffer.from(JPEG_HEAD).toString('base64')]],
    ['assistant', ' That is Porto.', null],
    ['user', 'notes.pdf', null],
    ['assistant', 'The notes are a packing list.', null],
    ['user', 'And this one?', null],
    ['assistant', 'It did not come through.', null],
  ]);
  assert.deepEqual(post.debugInfo, { picturesAsked: 2, picturesNotFetched: 1, picturesNotFetchedByNode: { h3: 1 } });
  assert.ok(!p.requests.some((r) => r.url.startsWith('https://elsewhere.example')));
});

// The thread's Updated time is the conversation's own: the import hands the answer's time over,
// and nothing where the answer has none.
test('the import carries the conversation time, none when the answer has none', async () => {
  let p = await run();
  assert.equal(finished(p)[0].args.updatedAt, Date.parse('2025-11-02T10:04:00Z'));
  p = await run({ routes: claudeRoutes(() => json(tree({ updated_at: null }))) });
  assert.equal('updatedAt' in finished(p)[0].args, false);
});

// A question of one picture whose download fails keeps its place: dropping it would delete the
// stored turn, with its picture, from the local copy.
test('a picture-only question whose picture cannot be fetched is still a turn, in its place', async () => {
  const at = '2025-11-02T10:06:00.100000+00:00';
  const picture = { file_kind: 'image', file_uuid: 'f-90', file_name: 'map.png', preview_url: `/api/${ORG}/files/f-90/preview` };
  const shapes = tree({
    current_leaf_message_uuid: 'a1',
    chat_messages: [
      Object.assign(message('h1', ROOT, 'human', 0, [''], at), { files_v2: [picture] }),
      message('a1', 'h1', 'assistant', 1, [' A map of Lisbon.'], at),
    ],
  });
  const routes = claudeRoutes(() => json(shapes));
  const signIn = '<!doctype html><html><body><form action="/login"></form></body></html>';
  // A web page where the picture was expected, and a download that never answers.
  const answers = [() => new Response(signIn, { status: 200, headers: { 'content-type': 'text/html' } }),
    () => new Promise(() => {})];
  for (const answer of answers) {
    const p = await run({ routes: (request) => (request.url.includes('/files/') ? answer() : routes(request)) });
    const post = finished(p)[0].args;
    assert.deepEqual(post.turns.map((t) => [t.role, t.plainText, t.imageUrls, t.sourceNodeId]), [
      ['user', '', null, 'h1'],
      ['assistant', ' A map of Lisbon.', null, 'a1'],
    ]);
    assert.deepEqual(post.debugInfo, { picturesAsked: 1, picturesNotFetched: 1, picturesNotFetchedByNode: { h1: 1 } });
  }
});

// A picture is image bytes of the type named: a page or a notice answered under an image type
// is not fetched, and the stored picture is not traded for it.
test('only bytes of the image type named are a picture', async () => {
  const at = '2025-11-02T10:06:00.100000+00:00';
  const picture = { file_kind: 'image', file_uuid: 'f-91', file_name: 'tram.png', preview_url: `/api/${ORG}/files/f-91/preview` };
  const shapes = tree({
    current_leaf_message_uuid: 'a1',
    chat_messages: [
      Object.assign(message('h1', ROOT, 'human', 0, ['This tram?'], at), { files_v2: [picture] }),
      message('a1', 'h1', 'assistant', 1, [' The 28.'], at),
    ],
  });
  const signIn = '<!doctype html><html><body><form action="/login"></form></body></html>';
  const cases = [
    // [bytes, content type, fetched]
    [PNG_HEAD, 'image/png', true],
    [PNG_HEAD, 'IMAGE/PNG; charset=binary', true],
    [JPEG_HEAD, 'image/jpg', true],
    [signIn, 'image/png', false],
    [PNG_HEAD, 'image/jpeg', false],
    ['{"error":{"type":"permission_error"}}', 'image/webp', false],
    [[], 'image/png', false],
    [PNG_HEAD, 'image/x-unknown', false],
  ];
  const routes = claudeRoutes(() => json(shapes));
  for (const [bytes, type, fetched] of cases) {
    const body = typeof bytes === 'string' ? bytes : new Uint8Array(bytes);
    const p = await run({ routes: (request) => (request.url.includes('/files/')
      ? new Response(body, { status: 200, headers: { 'content-type': type } }) : routes(request)) });
    const post = finished(p)[0].args;
    const label = `${type} ${typeof bytes === 'string' ? bytes.slice(0, 12) : bytes.length}`;
    assert.deepEqual(post.turns[0].imageUrls, fetched
      ? ['data:' + type.split(';')[0].toLowerCase().replace('jpg', 'jpeg') + ';base64,' + Buffer.from(bytes).toString('base64')]
      : null, label);
    assert.deepEqual(post.debugInfo, fetched ? { picturesAsked: 1, picturesNotFetched: 0 }
      : { picturesAsked: 1, picturesNotFetched: 1, picturesNotFetchedByNode: { h1: 1 } }, label);
  }
});

// Claude's 2024 replies carry their artifacts inline as markup; the card's source goes to the
// artifact archive and the words around it stay the reply.
test('inline antArtifact markup becomes the turn\'s artifact; the reply keeps the words around it', async () => {
  const source = '<!DOCTYPE html>\n<html><body><canvas id="board"></canvas><script>draw("board")</script></body></html>';
  const shapes = tree({
    current_leaf_message_uuid: 'a2',
    chat_messages: [
      message('h1', ROOT, 'human', 0, ['Make me a snake game']),
      message('a1', 'h1', 'assistant', 1, [' Here is a small game.\n\n<antArtifact identifier="snake-game" type="text/html" ' +
        `title="Snake Game">\n${source}\n</antArtifact>\n\nUse the arrow keys to play.`]),
      message('h2', 'a1', 'human', 2, ['And as a picture?']),
      // A reply cut off inside its artifact: no closing tag, nothing around it.
      message('a2', 'h2', 'assistant', 3, ["<antArtifact type='image/svg+xml' identifier='snake' title='Snake'>\n<svg viewBox=\"0 0 8 8\"><rect width=\"8\" height=\"8\"/>"]),
    ],
  });
  const p = await run({ routes: claudeRoutes(() => json(shapes)) });
  const post = finished(p)[0].args;
  assert.deepEqual(post.turns.map((t) => t.plainText), [
    'Make me a snake game', 'Here is a small game.\n\nUse the arrow keys to play.', 'And as a picture?', 'Snake']);
  assert.ok(!JSON.stringify(post.turns).includes('antArtifact'));
  const attach = commands(p, 'attach_provider_artifacts');
  assert.equal(attach.length, 1);
  assert.deepEqual(attach[0].args, {
    service: 'claude', remoteThreadId: CONV,
    artifacts: [
      { textPrefix: 'Here is a small game. Use the arrow keys to play.', source: source + '\n', artifactType: 'html', messageId: 'a1' },
      { textPrefix: 'Snake', source: '<svg viewBox="0 0 8 8"><rect width="8" height="8"/>', artifactType: 'svg', messageId: 'a2' },
    ],
  });
  // Posted after the import, whose thread they attach to.
  assert.ok(p.calls.findIndex((c) => c.command === 'attach_provider_artifacts') >
    p.calls.findIndex((c) => c.command === 'finish_provider_thread_import'));
});
