// Turns of a ChatGPT conversation, as its conversation endpoint answers it: the path from the
// root to the end the user sees, without tool calls, reasoning notes or system messages.
// No DOM and no requests. This text goes unchanged into the page scripts that import (its
// functions become locals of the script's own function; it cuts texts with the text-cut
// piece's ovCutChars) and is evaluated with that piece alone by the tests; the only page state it touches is window.__orvanelVisibleTailTexts (read) and
// window.__orvanelLastImportDebug (written).

const OV_SECONDS_LIMIT = 10000000000;
const OV_PLACEHOLDER_AGE_MS = 100000;
const OV_MATCH_CHARS = 180;
const OV_TAIL_BONUS = 4;
const OV_TURN_PREVIEW_CHARS = 220;
const OV_NODE_PREVIEW_CHARS = 260;
const OV_PREVIEW_COUNT = 8;
const OV_SUMMARY_TAIL = 3;
const OV_DIAG_ID_LIMIT = 20;
const OV_MARKER_TEXTS = [
  'Now back to your system',
  'Test your Refine Client Response node',
  'Prepare Outbound Email should now preserve',
];
const OV_THOUGHT_NOTE = /^thought for \d+\s*[smh]?$/i;
const OV_LOADABLE_ADDRESS = /^(https?:|blob:|data:image\/)/i;
const OV_IMAGE_KEY = /image|img|url|src|asset|file/i;
// Every run of white space, matched so that a lone blank (most of them) is left alone.
const OV_BLANK_RUNS = /\s{2,}|[^\S ]/g;

function ovPageGlobal() {
  return typeof window === 'object' && window ? window : globalThis;
}

function ovIsObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function ovHasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function partsToText(content) {
  if (content === undefined || content === null) return '';
  if (typeof content === 'string') return content;
  if (typeof content !== 'object') return '';
  let parts = content.parts;
  if (parts === undefined || parts === null) parts = content.text;
  if (parts === undefined || parts === null) parts = content.content;
  if (parts === undefined || parts === null) parts = [];
  if (typeof parts === 'string') return parts;
  if (!Array.isArray(parts)) return '';
  const pieces = [];
  for (const part of parts) {
    let piece = '';
    if (typeof part === 'string') piece = part;
    else if (ovIsObject(part)) {
      if (typeof part.text === 'string' && part.text) piece = part.text;
      else if (typeof part.content === 'string') piece = part.content;
    }
    if (piece) pieces.push(piece);
  }
  return pieces.join('\n\n').trim();
}

// Loadable image addresses anywhere in the content, found under an image-like property name.
// Nesting deeper than any real answer is not followed.
const OV_WALK_DEPTH = 64;

function imageUrlsFromContent(content) {
  const found = [];
  const visit = (value, name, depth) => {
    if (typeof value === 'string') {
      if (OV_LOADABLE_ADDRESS.test(value) && OV_IMAGE_KEY.test(name) && !found.includes(value)) found.push(value);
      return;
    }
    if (typeof value !== 'object' || value === null || depth >= OV_WALK_DEPTH) return;
    if (Array.isArray(value)) {
      for (const item of value) visit(item, name, depth + 1);
      return;
    }
    for (const key of Object.keys(value)) visit(value[key], key, depth + 1);
  };
  visit(content, '', 0);
  return found;
}

// Provider file ids of the content's image parts: the text after the pointer's last "://".
function assetPointersFromContent(content) {
  const ids = [];
  if (!ovIsObject(content) || !Array.isArray(content.parts)) return ids;
  for (const part of content.parts) {
    if (!ovIsObject(part) || part.content_type !== 'image_asset_pointer') continue;
    if (typeof part.asset_pointer !== 'string') continue;
    const at = part.asset_pointer.lastIndexOf('://');
    const id = at < 0 ? part.asset_pointer : part.asset_pointer.slice(at + 3);
    if (id) ids.push(id);
  }
  return ids;
}

// Milliseconds since the epoch, or null. Numbers below 1e10 are seconds.
function normalizeTime(value) {
  if (value === undefined || value === null || value === 0 || value === '') return null;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    return value < OV_SECONDS_LIMIT ? Math.round(value * 1000) : Math.round(value);
  }
  if (typeof value !== 'string') return null;
  const parsed = Date.parse(value);
  return Number.isFinite(parsed) ? parsed : null;
}

function ovMessageRole(message) {
  const author = ovIsObject(message.author) ? message.author : null;
  if (author && typeof author.role === 'string' && author.role) return author.role;
  return typeof message.role === 'string' ? message.role : '';
}

// The first of the three time fields that is set (null, 0 and empty text count as unset).
function ovMessageTime(message) {
  return message.create_time || message.createTime || message.created_at;
}

function ovIsThoughtNote(text) {
  return OV_THOUGHT_NOTE.test(text.trim());
}

// The names of the files attached to a message (its metadata's attachments), one a line.
function ovAttachmentNames(message) {
  const metadata = ovIsObject(message.metadata) ? message.metadata : null;
  const attachments = metadata && Array.isArray(metadata.attachments) ? metadata.attachments : [];
  const names = [];
  for (const attachment of attachments) {
    const name = ovIsObject(attachment) && typeof attachment.name === 'string' ? attachment.name.trim() : '';
    if (name && !names.includes(name)) names.push(name);
  }
  return names.join('\n');
}

// What one node contributes before its place in a list is known: a turn, images of a tool
// message, or a reason for skipping it. Computed once per node and reused by every branch;
// `text` is the content text, kept for the marker search.
function ovNodeEntry(node, id) {
  const message = node.message;
  if (!ovIsObject(message)) return { skip: 'noMessage', text: '' };
  const role = ovMessageRole(message);
  const recipient = typeof message.recipient === 'string' && message.recipient ? message.recipient : 'all';
  const content = message.content;
  const text = partsToText(content);
  const contentType = ovIsObject(content) && typeof content.content_type === 'string' ? content.content_type : '';
  if (contentType && contentType !== 'text' && contentType !== 'multimodal_text') {
    return { skip: 'contentType', contentType, text };
  }
  if (role === 'tool') {
    // Generated images arrive in tool messages; their pictures belong to the reply, their
    // text never does.
    const imageUrls = imageUrlsFromContent(content);
    const assetPointers = assetPointersFromContent(content);
    if (!imageUrls.length && !assetPointers.length) return { skip: 'role', text };
    return { toolImages: true, id, imageUrls, assetPointers, time: normalizeTime(ovMessageTime(message)), text };
  }
  if (role !== 'user' && role !== 'assistant') return { skip: 'role', text };
  if (recipient !== 'all') return { skip: 'recipient', text };
  const imageUrls = imageUrlsFromContent(content);
  const assetPointers = assetPointersFromContent(content);
  // A message of files alone (a document without words) is still the user's question: it
  // reads as the files' names.
  const plainText = text || (imageUrls.length || assetPointers.length ? '' : ovAttachmentNames(message));
  if (!plainText && !imageUrls.length && !assetPointers.length) return { skip: 'empty', text };
  if (ovIsThoughtNote(text)) return { skip: 'thoughtNote', text };
  return {
    turn: true, id, role, plainText, imageUrls, assetPointers,
    time: normalizeTime(ovMessageTime(message)),
    match: null, hits: 0, text,
  };
}

function ovTimeOrPlaceholder(time, index) {
  return time === null || time === 0 ? Date.now() - OV_PLACEHOLDER_AGE_MS + index : time;
}

function ovTurnFromEntry(entry, index) {
  return {
    role: entry.role,
    plainText: entry.plainText,
    imageUrls: entry.imageUrls.slice(),
    assetPointers: entry.assetPointers.slice(),
    createdAt: ovTimeOrPlaceholder(entry.time, index),
    source: 'json_mapping',
    sourceNodeId: entry.id,
  };
}

// Turns of entries in list order. Images of tool messages go to the next assistant turn of
// the same exchange (before the next user turn), else to an assistant turn of their own.
function ovAssembleTurns(items) {
  const turns = [];
  let pending = null;
  const flush = () => {
    if (!pending) return;
    const turn = {
      role: 'assistant', plainText: '', imageUrls: pending.imageUrls, assetPointers: pending.assetPointers,
      createdAt: ovTimeOrPlaceholder(pending.time, pending.index), source: 'json_mapping',
      sourceNodeId: pending.id,
    };
    turns.push(turn);
    pending = null;
  };
  for (const { entry, index } of items) {
    if (entry.toolImages) {
      if (!pending) {
        pending = { id: entry.id, time: entry.time, index, imageUrls: [], assetPointers: [] };
      }
      for (const url of entry.imageUrls) if (!pending.imageUrls.includes(url)) pending.imageUrls.push(url);
      for (const id of entry.assetPointers) if (!pending.assetPointers.includes(id)) pending.assetPointers.push(id);
      continue;
    }
    if (!entry.turn) continue;
    if (entry.role === 'user') flush();
    const turn = ovTurnFromEntry(entry, index);
    if (pending && entry.role === 'assistant') {
      turn.imageUrls = pending.imageUrls.concat(turn.imageUrls.filter((u) => !pending.imageUrls.includes(u)));
      // One picture named by the tool message and by the reply is one picture.
      turn.assetPointers = pending.assetPointers.concat(turn.assetPointers.filter((id) => !pending.assetPointers.includes(id)));
      pending = null;
    }
    turns.push(turn);
  }
  flush();
  return { turns };
}

function ovNormalizeMatchText(text) {
  let source = typeof text === 'string' ? text : String(text || '');
  // Collapsing only shortens, so a long text is first cut to a window past its leading
  // blanks; when that window gives enough characters they are the same as the whole text's.
  if (source.length > OV_MATCH_CHARS * 4) {
    const start = source.search(/\S/);
    if (start < 0) return '';
    const flat = source.slice(start, start + OV_MATCH_CHARS * 4).replace(OV_BLANK_RUNS, ' ').trim();
    if (ovCharCount(flat) >= OV_MATCH_CHARS) return ovCutChars(flat, OV_MATCH_CHARS).toLowerCase();
  }
  const flat = source.replace(OV_BLANK_RUNS, ' ').trim();
  return ovCutChars(flat, OV_MATCH_CHARS).toLowerCase();
}

// An empty text (a picture-only reply) matches nothing: it is inside every text.
function ovTextsMatch(a, b) {
  if (!a || !b) return false;
  return a.includes(b) || b.includes(a);
}

function ovTailEntryText(entry) {
  if (!ovIsObject(entry)) return '';
  if (typeof entry.plainText === 'string' && entry.plainText) return entry.plainText;
  return typeof entry.text === 'string' ? entry.text : '';
}

function ovTailEntryRole(entry) {
  return ovIsObject(entry) && typeof entry.role === 'string' ? entry.role : '';
}

// The visible tail as match texts, and for each turn the tail entries it matches (one bit
// each), so that a branch is scored by one pass over its nodes.
function ovPrepareTail(tail) {
  return tail.slice(-30).map((entry) => ({
    role: ovTailEntryRole(entry),
    text: ovNormalizeMatchText(ovTailEntryText(entry)),
  }));
}

function ovTailHits(role, match, tail) {
  let hits = 0;
  for (let j = 0; j < tail.length; j += 1) {
    const entry = tail[j];
    if (entry.text && (!entry.role || entry.role === role) && ovTextsMatch(entry.text, match)) hits |= 1 << j;
  }
  return hits;
}

function ovBitCount(mask) {
  let count = 0;
  for (let m = mask; m; m &= m - 1) count += 1;
  return count;
}

// Turn count, tail hits and last turn of a branch, with tool images carried as in
// ovAssembleTurns, without building the turns. A state describes a branch prefix; one step
// adds a node.
function ovStatsStart() {
  return { nodes: 0, turns: 0, hits: 0, pending: false, last: null };
}

function ovStatsStep(state, entry, syntheticHits) {
  const next = { nodes: state.nodes + 1, turns: state.turns, hits: state.hits, pending: state.pending, last: state.last };
  if (entry.toolImages) {
    next.pending = true;
  } else if (entry.turn) {
    if (entry.role === 'user' && next.pending) {
      next.turns += 1;
      next.hits |= syntheticHits;
    }
    next.pending = false;
    next.turns += 1;
    next.hits |= entry.hits;
    next.last = entry;
  }
  return next;
}

function ovStatsFinish(state, syntheticHits) {
  if (!state.pending) return state;
  return {
    nodes: state.nodes, turns: state.turns + 1, hits: state.hits | syntheticHits, pending: false,
    last: { role: 'assistant', match: '' },
  };
}

function ovBranchStats(branch, syntheticHits) {
  let state = ovStatsStart();
  for (const record of branch) state = ovStatsStep(state, record.entry, syntheticHits);
  return ovStatsFinish(state, syntheticHits);
}

// One point for each visible-tail entry that some turn of the branch matches, and a bonus
// when the branch ends where the page ends.
function scoreBranchAgainstVisibleTail(stats, tail) {
  if (!tail.length) return 0;
  let score = ovBitCount(stats.hits);
  const entry = tail[tail.length - 1];
  const last = stats.last;
  if (last && entry.text && (!entry.role || entry.role === last.role) && ovTextsMatch(entry.text, last.match)) {
    score += OV_TAIL_BONUS;
  }
  return score;
}

function ovTurnPreview(turn) {
  return { role: turn.role, text: ovCutChars(turn.plainText, OV_TURN_PREVIEW_CHARS) };
}

function ovTailPreviews(turns, count) {
  return turns.slice(Math.max(0, turns.length - count)).map(ovTurnPreview);
}

function ovNodePreview(node, id) {
  const message = ovIsObject(node.message) ? node.message : {};
  const content = message.content;
  const rawTime = ovMessageTime(message);
  return {
    id,
    parent: typeof node.parent === 'string' ? node.parent : '',
    children: Array.isArray(node.children) ? node.children.filter((c) => typeof c === 'string') : [],
    role: ovMessageRole(message),
    createTime: rawTime === undefined ? null : rawTime,
    contentType: ovIsObject(content) && typeof content.content_type === 'string' ? content.content_type : '',
    text: ovCutChars(partsToText(content), OV_NODE_PREVIEW_CHARS),
  };
}

function ovNoteLimited(list, value) {
  if (list.length < OV_DIAG_ID_LIMIT && !list.includes(value)) list.push(value);
}

function ovExtractFromMapping(data, mapping) {
  const page = ovPageGlobal();
  const skipped = { noMessage: 0, role: 0, recipient: 0, contentType: 0, empty: 0, thoughtNote: 0, malformed: 0 };
  const skippedContentTypes = [];
  const missingNodeIds = [];
  const cycleNodeIds = [];
  let toolImageMessages = 0;

  // Nodes in the received order; a node's own id wins over its key.
  const nodes = [];
  const byId = new Map();
  for (const key of Object.keys(mapping)) {
    const node = mapping[key];
    if (!ovIsObject(node)) {
      skipped.malformed += 1;
      continue;
    }
    const id = typeof node.id === 'string' && node.id ? node.id : key;
    const record = { node, id, key, entry: null };
    nodes.push(record);
    if (!byId.has(key)) byId.set(key, record);
  }
  for (const record of nodes) if (!byId.has(record.id)) byId.set(record.id, record);

  for (const record of nodes) {
    try {
      record.entry = ovNodeEntry(record.node, record.id);
    } catch (_) {
      record.entry = { skip: 'malformed', text: '' };
    }
    const entry = record.entry;
    if (entry.skip) {
      skipped[entry.skip] += 1;
      if (entry.contentType) ovNoteLimited(skippedContentTypes, entry.contentType);
    } else if (entry.toolImages) {
      toolImageMessages += 1;
    }
  }

  const listedAsChild = new Set();
  for (const record of nodes) {
    const children = record.node.children;
    if (!Array.isArray(children)) continue;
    for (const child of children) {
      if (typeof child !== 'string') continue;
      listedAsChild.add(child);
      if (!byId.has(child)) ovNoteLimited(missingNodeIds, child);
    }
  }
  const endCandidates = nodes.filter((record) => {
    const children = record.node.children;
    const listed = listedAsChild.has(record.key) || listedAsChild.has(record.id);
    return !listed || !Array.isArray(children) || children.length === 0;
  });

  let currentId = '';
  if (typeof data.current_node === 'string') currentId = data.current_node;
  else if (typeof data.currentNode === 'string') currentId = data.currentNode;
  const current = currentId ? byId.get(currentId) : undefined;

  const parentOf = (record) => {
    const parent = record.node.parent;
    if (typeof parent !== 'string' || !parent) return undefined;
    const next = byId.get(parent);
    if (!next) ovNoteLimited(missingNodeIds, parent);
    return next;
  };

  // Root first; the walk ends at a missing parent or at the first node seen twice.
  const branchFrom = (start, acyclic = false) => {
    const path = [];
    const visited = acyclic ? null : new Set();
    for (let record = start; record;) {
      path.push(record);
      if (acyclic) {
        record = parentOf(record);
        continue;
      }
      visited.add(record);
      const next = parentOf(record);
      if (next && visited.has(next)) {
        ovNoteLimited(cycleNodeIds, next.id);
        break;
      }
      record = next;
    }
    return path.reverse();
  };

  // `offset` is the position of the first record in its whole branch (placeholder times).
  const assembleBranch = (records, from = 0, offset = 0) =>
    ovAssembleTurns(records.slice(from).map((record, index) => ({ entry: record.entry, index: index + from + offset })));
  // The last turns of a branch. Assembly from the start of an exchange gives the same turns
  // as assembling the whole branch, so only the last `count` exchanges are walked.
  const branchTail = (branch, count) => {
    const records = [];
    let users = 0;
    const step = (record) => {
      records.push(record);
      if (record.entry.turn && record.entry.role === 'user') users += 1;
    };
    if (branch.nodes) {
      for (let i = branch.nodes.length - 1; i >= 0 && users < count; i -= 1) step(branch.nodes[i]);
    } else {
      for (let record = branch.leaf; record && users < count; record = parentOf(record)) step(record);
    }
    records.reverse();
    return ovTailPreviews(assembleBranch(records, 0, branch.stats.nodes - records.length).turns, count);
  };

  const tailValue = page.__orvanelVisibleTailTexts;
  const tail = Array.isArray(tailValue) ? tailValue : [];
  const tailTexts = ovPrepareTail(tail);
  if (tailTexts.length) {
    for (const record of nodes) {
      const entry = record.entry;
      if (!entry.turn) continue;
      entry.match = ovNormalizeMatchText(entry.plainText);
      entry.hits = ovTailHits(entry.role, entry.match, tailTexts);
    }
  }
  const syntheticHits = ovTailHits('assistant', '', tailTexts);

  // Prefix states, each node's computed once from its parent's. A node whose parent chain
  // runs into a loop has no shared prefix and is walked on its own.
  const CYCLIC = { cyclic: true };
  const prefix = new Map();
  const prefixState = (start) => {
    const chain = [];
    const onChain = new Set();
    let base = null;
    for (let record = start; ;) {
      if (prefix.has(record)) {
        base = prefix.get(record);
        break;
      }
      if (onChain.has(record)) {
        base = CYCLIC;
        break;
      }
      chain.push(record);
      onChain.add(record);
      record = parentOf(record);
      if (!record) {
        base = ovStatsStart();
        break;
      }
    }
    if (base === CYCLIC) {
      for (const record of chain) prefix.set(record, CYCLIC);
      return CYCLIC;
    }
    for (let i = chain.length - 1; i >= 0; i -= 1) {
      base = ovStatsStep(base, chain[i].entry, syntheticHits);
      prefix.set(chain[i], base);
    }
    return base;
  };

  const candidates = [];
  if (current) candidates.push(current);
  candidates.push(...endCandidates);
  const branches = candidates.map((record) => {
    const state = prefixState(record);
    const branch = { leaf: record, nodes: null, stats: null, score: 0 };
    if (state === CYCLIC) {
      branch.nodes = branchFrom(record);
      branch.stats = ovBranchStats(branch.nodes, syntheticHits);
    } else {
      branch.stats = ovStatsFinish(state, syntheticHits);
    }
    branch.score = scoreBranchAgainstVisibleTail(branch.stats, tailTexts);
    return branch;
  });
  const branchNodes = (branch) => branch.nodes || (branch.nodes = branchFrom(branch.leaf, true));
  const currentBranch = current ? branches[0] : null;

  let visible = null;
  let fallback = null;
  // Equal scores go to the branch the provider shows (current_node), else to the longer one.
  for (const branch of branches) {
    if (!visible || branch.score > visible.score ||
        (branch.score === visible.score && visible !== currentBranch && branch.stats.nodes > visible.stats.nodes)) {
      visible = branch;
    }
    if (!fallback || branch.stats.turns > fallback.stats.turns) fallback = branch;
  }
  const visibleScore = visible ? visible.score : 0;
  let selected = null;
  if (visibleScore > 0) selected = visible;
  else if (currentBranch && currentBranch.stats.nodes) selected = currentBranch;
  else selected = fallback;
  const branchTurns = selected ? assembleBranch(branchNodes(selected)).turns : [];

  // Every node's turn, by time; tool images are carried along the time order.
  const timed = nodes.map((record, index) => {
    const entry = record.entry;
    const time = entry.turn || entry.toolImages ? ovTimeOrPlaceholder(entry.time, index) : 0;
    return { entry, index, time };
  });
  timed.sort((a, b) => a.time - b.time || a.index - b.index);
  const allTurns = ovAssembleTurns(timed).turns;

  const result = branchTurns.length ? branchTurns : allTurns;
  const selectedBy = visibleScore > 0 ? 'visible-tail-branch' : branchTurns.length ? 'branch' : 'all';

  const markerNodes = [];
  for (const record of nodes) {
    const text = record.entry.text;
    if (text && OV_MARKER_TEXTS.some((marker) => text.includes(marker))) {
      markerNodes.push(ovNodePreview(record.node, record.id));
    }
  }
  const branchSummaries = branches
    .map((branch, order) => ({ branch, order }))
    .sort((a, b) => b.branch.stats.turns - a.branch.stats.turns || a.order - b.order)
    .slice(0, OV_PREVIEW_COUNT)
    .map(({ branch }) => ({
      leafId: branch.leaf.id,
      turns: branch.stats.turns,
      tail: branchTail(branch, OV_SUMMARY_TAIL),
    }));

  const debug = {
    mappingNodes: nodes.length,
    currentNode: currentId,
    // No current node in the mapping: the branch sent is a guess, which the import must not
    // take as a switch of the stored one.
    currentNodeMissing: !current,
    currentBranchTurns: currentBranch ? currentBranch.stats.turns : 0,
    activeBranchTurns: branchTurns.length,
    allTurns: allTurns.length,
    selectedTurns: result.length,
    selectedBy,
    visibleTailScore: visibleScore,
    visibleTail: tail,
    markerNodes,
    branchSummaries,
    allTail: ovTailPreviews(allTurns, OV_PREVIEW_COUNT),
    selectedTail: ovTailPreviews(result, OV_PREVIEW_COUNT),
    skipped,
    skippedContentTypes,
    missingNodeIds,
    cycleNodeIds,
    toolImageMessages,
  };
  page.__orvanelLastImportDebug = debug;
  try {
    console.log('[Orvanel] import diagnostics', debug);
  } catch (_) {}
  return result;
}

function ovExtractFromList(data) {
  let list = data.messages;
  if (list === undefined || list === null) list = data.items;
  if (!Array.isArray(list)) return [];
  const turns = [];
  for (const message of list) {
    try {
      if (!ovIsObject(message)) continue;
      const role = ovMessageRole(message);
      if (role !== 'user' && role !== 'assistant') continue;
      const content = message.content === undefined || message.content === null ? message : message.content;
      const plainText = partsToText(content);
      const imageUrls = imageUrlsFromContent(content);
      if (!plainText && !imageUrls.length) continue;
      if (ovIsThoughtNote(plainText)) continue;
      let sourceNodeId = '';
      if (typeof message.id === 'string' && message.id) sourceNodeId = message.id;
      else if (typeof message.message_id === 'string') sourceNodeId = message.message_id;
      turns.push({
        role, plainText, imageUrls,
        createdAt: normalizeTime(ovMessageTime(message)),
        source: 'json_messages',
        sourceNodeId,
      });
    } catch (_) {}
  }
  return turns;
}

// The turns of the branch the user sees (mapping form) or of a flat message list.
function extractTurns(data) {
  try {
    if (!ovIsObject(data)) return [];
    let mapping = data.mapping;
    if (!ovIsObject(mapping) && ovIsObject(data.current_node) && ovIsObject(data.current_node.mapping)) {
      mapping = data.current_node.mapping;
    }
    if (ovIsObject(mapping)) return ovExtractFromMapping(data, mapping);
    return ovExtractFromList(data);
  } catch (error) {
    try {
      const page = ovPageGlobal();
      page.__orvanelLastImportDebug = { error: String(error && error.message ? error.message : error) };
    } catch (_) {}
    return [];
  }
}
