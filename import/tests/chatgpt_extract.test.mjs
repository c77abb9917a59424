// Branch choice and turn extraction over conversations in the service's own shapes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EXTRACT_PIECES, fixture, loadFunctions } from './load_script.mjs';

const NAMES = ['extractTurns', 'partsToText', 'imageUrlsFromContent', 'assetPointersFromContent', 'normalizeTime'];

function load(tail) {
  const page = {};
  if (tail !== undefined) page.__orvanelVisibleTailTexts = tail;
  const logged = [];
  const fns = loadFunctions(EXTRACT_PIECES, NAMES, page, { log: (...a) => logged.push(a), error() {} });
  return { ...fns, page, logged };
}

const brief = (turns) => turns.map((t) => [t.role, t.plainText]);

// A small mapping from a list of [id, parent, role, text, extra message fields].
function mapping(rows, current) {
  const m = {};
  for (const [id, parent, role, text, extra = {}] of rows) {
    m[id] = { id, parent, children: [] };
    if (role) {
      m[id].message = {
        id, author: { role, metadata: {} }, create_time: 1700000000 + Object.keys(m).length,
        content: { content_type: 'text', parts: [text] }, recipient: 'all', metadata: {}, ...extra,
      };
    }
  }
  for (const [id, parent] of rows) if (parent && m[parent]) m[parent].children.push(id);
  return { mapping: m, current_node: current };
}

test('a regenerated answer the page shows wins over the current node; without a tail the current node does', () => {
  const data = fixture('regenerated.json');
  const shown = load([
    { role: 'user', plainText: 'How do I sort a list of dicts by a key?' },
    { role: 'assistant', plainText: "Use sorted() with a key function: sorted(rows, key=lambda r: r['age']) returns a new list" },
  ]);
  const turns = shown.extractTurns(data);
  assert.deepEqual(brief(turns).map(([r]) => r), ['user', 'assistant']);
  assert.match(turns[1].plainText, /^Use sorted\(\)/);
  assert.equal(turns[1].sourceNodeId, 'b2c1d0e4-0005-4f1a-9d2e-7a1c3e5f0005');
  const debug = shown.page.__orvanelLastImportDebug;
  assert.equal(debug.selectedBy, 'visible-tail-branch');
  assert.equal(debug.visibleTailScore, 1 + 1 + 4);
  assert.equal(debug.currentNode, 'b2c1d0e4-0004-4f1a-9d2e-7a1c3e5f0004');
  assert.equal(debug.currentNodeMissing, false);
  assert.equal(debug.currentBranchTurns, 2);
  assert.equal(debug.mappingNodes, 6);

  const blind = load([]);
  const plain = blind.extractTurns(data);
  assert.match(plain[1].plainText, /^You can call list\.sort/);
  assert.equal(blind.page.__orvanelLastImportDebug.selectedBy, 'branch');
  assert.equal(blind.page.__orvanelLastImportDebug.visibleTailScore, 0);
  assert.equal(blind.logged[0][0], '[Orvanel] import diagnostics');
});

test('an edited user message takes the branch the page shows, in tree order even when a child is older', () => {
  const data = fixture('edited.json');
  const { extractTurns, page } = load([{ role: 'user', plainText: 'Plan a weekend in Barcelona' }]);
  assert.deepEqual(brief(extractTurns(data)), [
    ['user', 'Plan a weekend in Barcelona'],
    ['assistant', 'Day one: Sagrada Familia and the Gothic Quarter.'],
  ]);
  assert.equal(page.__orvanelLastImportDebug.selectedBy, 'visible-tail-branch');

  const current = load(undefined).extractTurns(data);  // no tail at all: the current node's branch
  assert.deepEqual(brief(current), [
    ['user', 'Plan a weekend in Lisbon instead'],
    ['assistant', 'Day one: Alfama, the tram 28 and a pastel de nata in Belem.'],
  ]);
  assert.equal(current[1].createdAt, 1690000299750);  // older than its parent, still after it
  assert.equal(current[0].createdAt, 1690000300250);
  assert.equal(current[0].source, 'json_mapping');
});

test('tool calls, tool replies, system, hidden context, reasoning and thought notes stay out', () => {
  const { extractTurns, page } = load([]);
  const turns = extractTurns(fixture('tools_and_notes.json'));
  assert.deepEqual(brief(turns), [
    ['user', "What's the weather in Oslo?"],
    ['assistant', 'It is 18 \u00b0C and sunny in Oslo \ue200cite\ue202turn0search0\ue201.'],
    ['user', 'What is in this photo?'],
    ['assistant', 'A harbour at dusk; I put notes in a canvas.'],
  ]);
  // The upload's pointer comes before its text and is kept as a file id, not an address.
  assert.deepEqual(turns[2].assetPointers, ['file-Xk29PqLm3nBv7RtY']);
  assert.deepEqual(turns[2].imageUrls, []);
  const debug = page.__orvanelLastImportDebug;
  assert.deepEqual(debug.skipped, {
    noMessage: 1, role: 2, recipient: 1, contentType: 4, empty: 0, thoughtNote: 1, malformed: 0,
  });
  assert.deepEqual(debug.skippedContentTypes.sort(), ['code', 'reasoning_recap', 'thoughts', 'user_editable_context']);
});

test('the reasoning-note rule', () => {
  const { extractTurns } = load([]);
  const cases = [
    ['Thought for 12s', false], ['thought for 3 m', false], ['  Thought for 47S ', false], ['Thought for 2h', false],
    ['Thought for 5', false], ['Thought for 12 seconds', true], ['Thought for a while', true],
    ['Thought for 12s about it', true], ['Thought for 12sm', true],
  ];
  for (const [text, kept] of cases) {
    const turns = extractTurns(mapping([['r', null], ['a', 'r', 'assistant', text]], 'a'));
    assert.equal(turns.length, kept ? 1 : 0, text);
  }
});

test('times: seconds below 1e10, milliseconds from there, dates, and placeholders for missing ones', (t) => {
  const { normalizeTime, extractTurns } = load([]);
  const cases = [
    [9999999999, 9999999999000], [10000000000, 10000000000], [1738400010.2040011, 1738400010204],
    [1738400010204.6, 1738400010205], ['2024-03-01T10:00:00+00:00', 1709287200000], ['2024-03-01T10:00:00Z', 1709287200000],
    [0, null], ['', null], [null, null], [undefined, null], ['yesterday', null], [NaN, null], [true, null], [{}, null],
  ];
  for (const [value, expected] of cases) assert.equal(normalizeTime(value), expected, String(value));

  t.mock.method(Date, 'now', () => 1800000000000);
  const data = mapping([['r', null], ['u', 'r', 'user', 'hi'], ['a', 'u', 'assistant', 'hello']], 'a');
  delete data.mapping.u.message.create_time;
  data.mapping.a.message.create_time = null;
  data.mapping.a.message.createTime = 0;
  data.mapping.a.message.created_at = '2024-03-01T10:00:00Z';
  const turns = extractTurns(data);
  assert.equal(turns[0].createdAt, 1800000000000 - 100000 + 1);  // its place in the branch
  assert.equal(turns[1].createdAt, 1709287200000);
});

test('a current node missing from the mapping: end candidates compete, the most turns win', () => {
  const { extractTurns, page } = load([]);
  const data = mapping([
    ['r', null], ['u1', 'r', 'user', 'one'], ['a1', 'u1', 'assistant', 'short'],
    ['u2', 'r', 'user', 'two'], ['a2', 'u2', 'assistant', 'longer'], ['u3', 'a2', 'user', 'three'],
  ], 'gone');
  assert.deepEqual(brief(extractTurns(data)), [['user', 'two'], ['assistant', 'longer'], ['user', 'three']]);
  const debug = page.__orvanelLastImportDebug;
  assert.equal(debug.currentNode, 'gone');
  // The branch sent is a guess: the import asks before it takes it over a stored one.
  assert.equal(debug.currentNodeMissing, true);
  assert.equal(debug.currentBranchTurns, 0);
  assert.equal(debug.selectedBy, 'branch');
  assert.deepEqual(debug.branchSummaries.map((b) => [b.leafId, b.turns]), [['u3', 3], ['a1', 2], ['r', 0]]);
});

test('a parent cycle and missing parents end the walk; nothing throws', () => {
  const { extractTurns, page } = load([]);
  const data = mapping([
    ['x', 'y', 'user', 'in a loop'], ['y', 'x', 'assistant', 'loop answer'], ['leaf', 'y', 'user', 'after the loop'],
    ['orphan', 'nowhere', 'assistant', 'lost parent'],
  ], 'leaf');
  data.mapping.x.children = ['y'];
  data.mapping.y.children = ['x', 'leaf'];
  const turns = extractTurns(data);
  assert.deepEqual(brief(turns), [['user', 'in a loop'], ['assistant', 'loop answer'], ['user', 'after the loop']]);
  const debug = page.__orvanelLastImportDebug;
  assert.deepEqual(debug.cycleNodeIds, ['y']);
  assert.deepEqual(debug.missingNodeIds, ['nowhere']);
});

test('generated images in tool messages reach the assistant side of their exchange', () => {
  const { extractTurns, page } = load([]);
  const turns = extractTurns(fixture('generated_images.json'));
  assert.deepEqual(turns.map((t) => [t.role, t.plainText, t.assetPointers]), [
    ['user', 'Draw an orange cat on a windowsill', []],
    ['assistant', '', ['file_00000000a1b2c3d4e5f60718293a4b5c']],  // no answer text: a turn of its own
    ['user', 'Now make it a black cat, and tell me its name', []],
    ['assistant', 'Meet Midnight.', ['file_00000000ffee11223344556677889900']],
  ]);
  assert.equal(turns[1].sourceNodeId, 'g-t1');
  assert.equal(turns[1].createdAt, 1745000041900);
  assert.ok(!turns.some((t) => t.plainText.includes('GPT-4o returned')));
  assert.equal(page.__orvanelLastImportDebug.toolImageMessages, 2);
  assert.equal(page.__orvanelLastImportDebug.selectedTurns, 4);
});

test('content helpers: text parts, loadable image addresses, file ids', () => {
  const { partsToText, imageUrlsFromContent, assetPointersFromContent } = load([]);
  const texts = [
    [undefined, ''], ['  raw  ', '  raw  '], [{ parts: [' a ', { text: 'b' }, { content: 'c' }, 7, null, { text: 5 }, ''] }, 'a \n\nb\n\nc'],
    [{ text: 'plain' }, 'plain'], [{ content: 'Thought for 4s' }, 'Thought for 4s'], [{ parts: { a: 1 } }, ''], [{}, ''],
    [{ content_type: 'thoughts', thoughts: [{ content: 'x' }] }, ''],
  ];
  for (const [content, expected] of texts) assert.equal(partsToText(content), expected);

  assert.deepEqual(imageUrlsFromContent({
    parts: [{ image_url: 'https://files.example/a.png', caption: 'https://not-an-image-key.example' },
      { asset: 'sediment://file_1' }, { thumb: { src: 'BLOB:https://chatgpt.com/x' } }, 'https://top-level.example'],
    images: ['data:image/png;base64,AAA', 'https://files.example/a.png', 'data:text/html,x'],
    file_url: 'javascript:alert(1)',
  }), ['https://files.example/a.png', 'BLOB:https://chatgpt.com/x', 'data:image/png;base64,AAA']);

  assert.deepEqual(assetPointersFromContent({ parts: [
    { content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_abc' },
    { content_type: 'image_asset_pointer', asset_pointer: 'file-service://file-XYZ' },
    { content_type: 'image_asset_pointer', asset_pointer: 'sediment://' },
    { content_type: 'image_asset_pointer', asset_pointer: 12 }, { content_type: 'audio_asset_pointer', asset_pointer: 'sediment://a' },
    'text',
  ] }), ['file_abc', 'file-XYZ']);
});

test('flat message lists: no branch choice, null times kept, diagnostics left alone', () => {
  const { extractTurns, page } = load([]);
  page.__orvanelLastImportDebug = { earlier: true };
  const turns = extractTurns({ messages: [
    { id: 'm1', author: { role: 'user' }, content: { parts: ['hi'] }, create_time: 1700000000 },
    { message_id: 'm2', role: 'assistant', text: 'hello', recipient: 'python' },
    { id: 'm3', role: 'assistant', content: { content_type: 'reasoning_recap', content: 'Thought for 3s' } },
    { id: 'm4', role: 'system', content: 'rules' },
    { id: 'm5', role: 'assistant', content: { parts: [{ image_url: 'https://x.example/i.png' }] }, createTime: '2024-01-01T00:00:00Z' },
    'junk', null,
  ] });
  assert.deepEqual(turns, [
    { role: 'user', plainText: 'hi', imageUrls: [], createdAt: 1700000000000, source: 'json_messages', sourceNodeId: 'm1' },
    { role: 'assistant', plainText: 'hello', imageUrls: [], createdAt: null, source: 'json_messages', sourceNodeId: 'm2' },
    { role: 'assistant', plainText: '', imageUrls: ['https://x.example/i.png'], createdAt: 1704067200000, source: 'json_messages', sourceNodeId: 'm5' },
  ]);
  assert.deepEqual(page.__orvanelLastImportDebug, { earlier: true });
  assert.deepEqual(brief(extractTurns({ items: [{ role: 'user', content: 'from items' }] })), [['user', 'from items']]);
  assert.deepEqual(extractTurns({ items: [{ id: 'c1', title: 'A listing row', mapping: null }] }), []);
});

test('with no turns on the chosen branch every node\'s turn is returned by time', () => {
  const { extractTurns, page } = load([]);
  const data = mapping([
    ['r', null], ['s', 'r', 'system', 'rules'],
    ['late', 'x1', 'assistant', 'second'], ['early', 'x2', 'user', 'first'],
  ], 's');
  data.mapping.late.message.create_time = 1700000500;
  data.mapping.early.message.create_time = 1700000100;
  assert.deepEqual(brief(extractTurns(data)), [['user', 'first'], ['assistant', 'second']]);
  assert.equal(page.__orvanelLastImportDebug.selectedBy, 'all');
  assert.equal(page.__orvanelLastImportDebug.activeBranchTurns, 0);
});

test('diagnostics: marker nodes, summaries and previews', () => {
  const { extractTurns, page } = load([{ role: 'assistant', text: 'x'.repeat(300) }]);
  const long = 'y'.repeat(300);
  const rows = [['r', null]];
  for (let i = 0; i < 10; i += 1) rows.push([`u${i}`, 'r', 'user', `${long} Now back to your system ${i}`]);
  const data = mapping(rows, 'u9');
  const turns = extractTurns(data);
  const debug = page.__orvanelLastImportDebug;
  assert.equal(turns.length, 1);
  assert.equal(debug.markerNodes.length, 10);
  assert.deepEqual(Object.keys(debug.markerNodes[0]), ['id', 'parent', 'children', 'role', 'createTime', 'contentType', 'text']);
  assert.equal(debug.markerNodes[0].text.length, 260);
  assert.equal(debug.markerNodes[0].parent, 'r');
  assert.equal(debug.branchSummaries.length, 8);
  assert.equal(debug.selectedTail[0].text.length, 220);
  assert.equal(debug.allTail.length, 8);
  assert.deepEqual(debug.visibleTail, [{ role: 'assistant', text: 'x'.repeat(300) }]);
});

test('bad input gives the turns it can, never an exception, and says what it skipped', () => {
  const { extractTurns, page } = load('not a list');
  for (const bad of [null, 7, 'text', [], { mapping: [] }, { mapping: null, messages: 'x' }, { current_node: { mapping: 5 } }]) {
    assert.deepEqual(extractTurns(bad), []);
  }
  const data = {
    current_node: 'a',
    mapping: {
      constructor: { message: 'not an object', children: 'nope' },
      __proto__x: null,
      n1: 5,
      u: { message: { author: 7, role: 'user', content: { content_type: 'text', parts: [null, { text: ['x'] }, 'kept text', 42] } }, parent: 'constructor', children: ['a', 'missing-child'] },
      odd: { message: { author: { role: 'assistant' }, content: { content_type: 'weird_new_type', parts: ['secret'] } }, parent: 'u' },
      a: { message: { author: { role: 'assistant' }, content: { parts: ['answer'] }, create_time: 'soon' }, parent: 'u', children: [] },
    },
  };
  const turns = extractTurns(data);
  assert.deepEqual(brief(turns), [['user', 'kept text'], ['assistant', 'answer']]);
  const debug = page.__orvanelLastImportDebug;
  assert.equal(debug.skipped.malformed, 2);
  assert.equal(debug.skipped.noMessage, 1);
  assert.equal(debug.skipped.contentType, 1);
  assert.deepEqual(debug.skippedContentTypes, ['weird_new_type']);
  assert.deepEqual(debug.missingNodeIds, ['missing-child']);
  assert.deepEqual(debug.visibleTail, []);
  // What goes to the native side survives JSON unchanged.
  assert.deepEqual(JSON.parse(JSON.stringify(turns)), turns);
});

// The node id a turn carries (what a later edit or branch switch names): in the mapping form the
// node's own id when it is a non-empty text, else its key, and the node is found by either; in a
// flat list the message's id, else its message_id.
test('the node id of a turn, case by case, in both forms', () => {
  const { extractTurns } = load([]);
  const message = (role, text, fields = {}) => ({
    author: { role }, create_time: 1700000000, content: { content_type: 'text', parts: [text] },
    recipient: 'all', metadata: {}, ...fields,
  });
  // [own id of the answer node, what current_node names, how the answer names its parent,
  //  the answer's node id]
  const mappingCases = [
    ['k-a', 'k-a', 'n-u', 'k-a'],
    ['n-a', 'k-a', 'n-u', 'n-a'],
    ['n-a', 'n-a', 'n-u', 'n-a'],
    ['n-a', 'k-a', 'k-u', 'n-a'],
    [undefined, 'k-a', 'n-u', 'k-a'],
    ['', 'k-a', 'n-u', 'k-a'],
    [7, 'k-a', 'n-u', 'k-a'],
    [null, 'k-a', 'k-u', 'k-a'],
  ];
  for (const [ownId, current, parent, expected] of mappingCases) {
    const answer = { parent, children: [], message: message('assistant', 'the answer', { id: 'msg-a' }) };
    if (ownId !== undefined) answer.id = ownId;
    const data = {
      mapping: {
        // The question's key differs from its own id.
        'k-u': { id: 'n-u', parent: null, children: ['k-a', 'k-b'], message: message('user', 'the question') },
        'k-a': answer,
        // A longer branch beside it, which wins whenever the current node is not found.
        'k-b': { id: 'k-b', parent: 'n-u', children: ['k-c'], message: message('assistant', 'another answer') },
        'k-c': { id: 'k-c', parent: 'k-b', children: [], message: message('user', 'a follow-up') },
      },
      current_node: current,
    };
    const turns = extractTurns(data);
    const label = JSON.stringify([ownId, current, parent]);
    assert.deepEqual(brief(turns), [['user', 'the question'], ['assistant', 'the answer']], label);
    assert.deepEqual(turns.map((t) => t.sourceNodeId), ['n-u', expected], label);
  }

  // [the message's id fields, its node id]
  const listCases = [
    [{ id: 'm-1' }, 'm-1'],
    [{ id: 'm-1', message_id: 'm-2' }, 'm-1'],
    [{ message_id: 'm-2' }, 'm-2'],
    [{ id: '', message_id: 'm-2' }, 'm-2'],
    [{ id: 9, message_id: 'm-2' }, 'm-2'],
    [{ id: null }, ''],
    [{ id: 9 }, ''],
    [{ message_id: 9 }, ''],
    [{}, ''],
  ];
  for (const [fields, expected] of listCases) {
    const turns = extractTurns({ messages: [{ role: 'user', content: 'hi', ...fields }] });
    assert.equal(turns.length, 1, JSON.stringify(fields));
    assert.equal(turns[0].sourceNodeId, expected, JSON.stringify(fields));
  }
});

test('a message of files alone is a turn named by its files; its reply keeps its question', () => {
  const { extractTurns } = load([]);
  // An export's shape: the root with a null message, a PDF without words sent alone, an empty
  // placeholder before the answer, then a question with words and a file.
  const pdf = { id: 'file-9xYqzB2k', size: 48211, name: 'scan.pdf', mime_type: 'application/pdf', file_token_size: 0 };
  const sheet = { id: 'file-Q1w2', size: 912, name: 'prices.csv', mime_type: 'text/csv' };
  const data = mapping([
    ['root', null, null, ''],
    ['u1', 'root', 'user', '', { metadata: { attachments: [pdf, { ...pdf }, { id: 'file-x', name: '  ' }] } }],
    ['a0', 'u1', 'assistant', ''],
    ['a1', 'a0', 'assistant', 'The scan holds no text I can read.'],
    ['u2', 'a1', 'user', 'Compare these', { metadata: { attachments: [sheet] } }],
    ['a2', 'u2', 'assistant', 'Prices went up.'],
    ['u3', 'a2', 'user', '', { metadata: { attachments: null } }],
  ], 'a2');
  data.mapping.root.message = null;
  assert.deepEqual(brief(extractTurns(data)), [
    ['user', 'scan.pdf'],
    ['assistant', 'The scan holds no text I can read.'],
    ['user', 'Compare these'],
    ['assistant', 'Prices went up.'],
  ]);
  data.mapping.u1.message.metadata.attachments.push(sheet);
  assert.equal(extractTurns(data)[0].plainText, 'scan.pdf\nprices.csv');
});

test('a text reply regenerated beside a picture reply: the shown text branch wins, an empty text matches nothing', () => {
  const msg = (id, role, parts, extra = {}) => ({
    id, author: { role, name: role === 'tool' ? 'dalle.text2im' : null, metadata: {} },
    create_time: 1765900000 + Number(id.slice(-1)), update_time: null,
    content: { content_type: parts.some((p) => typeof p === 'object') ? 'multimodal_text' : 'text', parts },
    status: 'finished_successfully', end_turn: null, weight: 1, metadata: {}, recipient: 'all', channel: null,
    ...extra,
  });
  const node = (id, parent, children, message) => ({ id, message, parent, children });
  const data = {
    title: 'Lighthouse', create_time: 1765900000.1, update_time: 1765900100.5, moderation_results: [],
    conversation_id: 'c-lighthouse', current_node: 'n-text5',
    mapping: {
      'n-user1': node('n-user1', 'client-created-root', ['n-call2', 'n-text5'],
        msg('n-user1', 'user', ['Draw a lighthouse at dusk'])),
      'client-created-root': node('client-created-root', null, ['n-user1'], null),
      'n-call2': node('n-call2', 'n-user1', ['n-tool3'], msg('n-call2', 'assistant',
        ['{"prompt":"a lighthouse at dusk","size":"1024x1024"}'], { recipient: 'dalle.text2im' })),
      'n-tool3': node('n-tool3', 'n-call2', ['n-after4'], msg('n-tool3', 'tool', [{
        content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_000000001a2b', size_bytes: 1820455,
        width: 1024, height: 1024, fovea: null,
        metadata: { dalle: { gen_id: 'g1', prompt: '', seed: null }, sanitized: false },
      }])),
      'n-after4': node('n-after4', 'n-tool3', [], msg('n-after4', 'assistant', [''])),
      'n-text5': node('n-text5', 'n-user1', [], msg('n-text5', 'assistant',
        ['Picture a white tower against a violet sky, its beam just switched on.'],
        { metadata: { message_type: 'variant' } })),
    },
  };
  const shown = load([
    { role: 'user', plainText: 'Draw a lighthouse at dusk' },
    { role: 'assistant', plainText: 'Picture a white tower against a violet sky, its beam just switched on.' },
  ]);
  const turns = shown.extractTurns(data);
  assert.deepEqual(turns.map((t) => t.sourceNodeId), ['n-user1', 'n-text5']);
  assert.equal(shown.page.__orvanelLastImportDebug.visibleTailScore, 1 + 1 + 4);

  // The picture reply shown: its branch, not the text's, though the text's has fewer nodes.
  const pictured = load([{ role: 'user', plainText: 'Draw a lighthouse at dusk' }, { role: 'assistant', plainText: '' }]);
  const picked = pictured.extractTurns({ ...data, current_node: 'n-after4' });
  assert.deepEqual(picked.map((t) => [t.sourceNodeId, t.assetPointers]),
    [['n-user1', []], ['n-tool3', ['file_000000001a2b']]]);

  // Equal scores: the current node's branch, whichever is longer.
  const tied = load([{ role: 'user', plainText: 'Draw a lighthouse at dusk' }]);
  assert.deepEqual(tied.extractTurns(data).map((t) => t.sourceNodeId), ['n-user1', 'n-text5']);
});
