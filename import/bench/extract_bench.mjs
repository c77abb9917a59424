// Hand-run: node import/bench/extract_bench.mjs
// extractTurns over a 10,000-node conversation mapping in the service's shape (shuffled keys,
// a message-less root, regenerated answers and edits, tool calls, placeholders), beside a bare
// walk over the same mapping: every node's parts read once plus the parent walk from the
// current node.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = [path.join('..', 'scripts', 'text_cut.js'), 'chatgpt_extract_message.js', 'chatgpt_extract_tail.js',
  'chatgpt_extract.js'].map((name) => fs.readFileSync(path.join(here, '..', name), 'utf8')).join('\n');
const page = { __orvanelVisibleTailTexts: [] };
const { extractTurns } = new Function('window', 'console', `${source}\nreturn { extractTurns };`)(
  page, { log() {} });

function random(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

function message(id, role, parts, time, extra = {}) {
  return {
    id, author: { role, name: null, metadata: {} }, create_time: time, update_time: null,
    content: { content_type: 'text', parts }, status: 'finished_successfully', end_turn: true,
    weight: 1, metadata: {}, recipient: 'all', channel: null, ...extra,
  };
}

function bigConversation(count) {
  const rnd = random(7);
  const nodes = new Map();
  const add = (id, parent, msg) => {
    nodes.set(id, { id, message: msg, parent, children: [] });
    if (parent) nodes.get(parent).children.push(id);
  };
  nodes.set('client-created-root', { id: 'client-created-root', message: null, parent: null, children: [] });
  add('sys', 'client-created-root', message('sys', 'system', [''], null,
    { metadata: { is_visually_hidden_from_conversation: true } }));
  let last = 'sys';
  let t = 1735689600.123456;
  let n = 0;
  const words = 'the quick brown fox jumps over a lazy dog while the model explains closures and promises'.split(' ');
  const text = (k) => Array.from({ length: 20 + (k % 40) }, (_, i) => words[(k + i) % words.length]).join(' ');
  while (nodes.size < count) {
    n += 1;
    const user = `u${n}`;
    add(user, last, message(user, 'user', [text(n)], (t += 30)));
    if (n % 50 === 0) {  // an edit: the old user message keeps its answer on a side branch
      const old = `u${n}-old`;
      add(old, last, message(old, 'user', [text(n + 1)], t - 5));
      add(`${old}-a`, old, message(`${old}-a`, 'assistant', [text(n + 2)], t - 2));
    }
    let parent = user;
    if (n % 7 === 0) {  // a tool call and its answer
      add(`${user}-call`, parent, message(`${user}-call`, 'assistant', ['search("x")'], (t += 1),
        { recipient: 'web.run', content: { content_type: 'code', language: 'unknown', text: 'search("x")' } }));
      add(`${user}-tool`, `${user}-call`, message(`${user}-tool`, 'tool', ['results'], (t += 1),
        { recipient: 'assistant' }));
      parent = `${user}-tool`;
    }
    const answer = `a${n}`;
    add(answer, parent, message(answer, 'assistant', [text(n * 3)], (t += 5)));
    if (n % 40 === 0) {  // a regenerated answer beside it
      add(`${answer}-v2`, parent, message(`${answer}-v2`, 'assistant', [text(n * 5)], t + 3));
    }
    last = answer;
  }
  const keys = [...nodes.keys()];
  for (let i = keys.length - 1; i > 0; i -= 1) {
    const j = Math.floor(rnd() * (i + 1));
    [keys[i], keys[j]] = [keys[j], keys[i]];
  }
  const mapping = {};
  for (const key of keys) mapping[key] = nodes.get(key);
  return { title: 'Long one', create_time: 1735689600.1, mapping, current_node: last, conversation_id: 'c1' };
}

function bareWalk(data) {
  let chars = 0;
  for (const key of Object.keys(data.mapping)) {
    const node = data.mapping[key];
    const parts = node.message && node.message.content && node.message.content.parts;
    if (Array.isArray(parts)) for (const p of parts) if (typeof p === 'string') chars += p.length;
  }
  let depth = 0;
  for (let id = data.current_node; id && data.mapping[id]; id = data.mapping[id].parent) depth += 1;
  return chars + depth;
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function time(fn, runs) {
  const out = [];
  for (let i = 0; i < runs; i += 1) {
    const start = process.hrtime.bigint();
    fn();
    out.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return out;
}

const data = bigConversation(10000);
const tail = extractTurns(data).slice(-8).map((turn) => ({ role: turn.role, plainText: turn.plainText }));
page.__orvanelVisibleTailTexts = tail;
for (let i = 0; i < 3; i += 1) { extractTurns(data); bareWalk(data); }
const runs = 15;
const ours = median(time(() => extractTurns(data), runs));
const bare = median(time(() => bareWalk(data), runs));
const debug = page.__orvanelLastImportDebug;
const leaves = Object.values(data.mapping).filter((node) => !node.children.length).length;
console.log(`mapping nodes ${debug.mappingNodes}, leaves ${leaves}, ` +
  `selected ${debug.selectedTurns} turns by ${debug.selectedBy}`);
console.log(`extractTurns median of ${runs}: ${ours.toFixed(2)} ms`);
console.log(`bare walk median of ${runs}: ${bare.toFixed(2)} ms`);
console.log(`ratio ${(ours / bare).toFixed(1)}x`);
