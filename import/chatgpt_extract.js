// Turns of a ChatGPT conversation, as its conversation endpoint answers it: the path from the
// root to the end the user sees, without tool calls, reasoning notes or system messages.
// No DOM and no requests. This text goes unchanged into the page scripts that import, after
// the message piece (chatgpt_extract_message.js) and the tail-match piece
// (chatgpt_extract_tail.js): their functions become locals of the script's own function; it
// cuts texts with the text-cut piece's ovCutChars. The tests evaluate the three with that piece
// alone; the only page state they touch is window.__orvanelVisibleTailTexts (read) and
// window.__orvanelLastImportDebug (written).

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

// The mapping's nodes in the received order, each with what it contributes, and by id (a node's
// own id wins over its key); with the counts of what was skipped, and why.
function ovReadNodes(mapping) {
  const skipped = { noMessage: 0, role: 0, recipient: 0, contentType: 0, empty: 0, thoughtNote: 0, malformed: 0 };
  const skippedContentTypes = [];
  let toolImageMessages = 0;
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
  return { nodes, byId, skipped, skippedContentTypes, toolImageMessages };
}

// The nodes a branch may end at: listed as no node's child, or without children. Children the
// mapping lacks are noted.
function ovEndCandidates(nodes, byId, missingNodeIds) {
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
  return nodes.filter((record) => {
    const children = record.node.children;
    const listed = listedAsChild.has(record.key) || listedAsChild.has(record.id);
    return !listed || !Array.isArray(children) || children.length === 0;
  });
}

// The walk up the mapping: a node's parent, and the branch from the root to a node. Parents the
// mapping lacks and loops are noted as the walks meet them.
function ovMappingTree(byId, missingNodeIds, cycleNodeIds) {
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
  return { parentOf, branchFrom };
}

// `offset` is the position of the first record in its whole branch (placeholder times).
function ovAssembleBranch(records, from = 0, offset = 0) {
  return ovAssembleTurns(records.slice(from).map((record, index) => ({ entry: record.entry, index: index + from + offset })));
}

function ovBranchNodes(tree, branch) {
  return branch.nodes || (branch.nodes = tree.branchFrom(branch.leaf, true));
}

// The last turns of a branch. Assembly from the start of an exchange gives the same turns
// as assembling the whole branch, so only the last `count` exchanges are walked.
function ovBranchTail(tree, branch, count) {
  const records = [];
  let users = 0;
  const step = (record) => {
    records.push(record);
    if (record.entry.turn && record.entry.role === 'user') users += 1;
  };
  if (branch.nodes) {
    for (let i = branch.nodes.length - 1; i >= 0 && users < count; i -= 1) step(branch.nodes[i]);
  } else {
    for (let record = branch.leaf; record && users < count; record = tree.parentOf(record)) step(record);
  }
  records.reverse();
  return ovTailPreviews(ovAssembleBranch(records, 0, branch.stats.nodes - records.length).turns, count);
}

// Each turn's match text and the visible-tail entries it matches.
function ovMarkTailHits(nodes, tailTexts) {
  if (!tailTexts.length) return;
  for (const record of nodes) {
    const entry = record.entry;
    if (!entry.turn) continue;
    entry.match = ovNormalizeMatchText(entry.plainText);
    entry.hits = ovTailHits(entry.role, entry.match, tailTexts);
  }
}

// Prefix states, each node's computed once from its parent's. A node whose parent chain
// runs into a loop has no shared prefix and is walked on its own.
const OV_CYCLIC = { cyclic: true };

function ovPrefixStates(tree, syntheticHits) {
  const prefix = new Map();
  return (start) => {
    const chain = [];
    const onChain = new Set();
    let base = null;
    for (let record = start; ;) {
      if (prefix.has(record)) {
        base = prefix.get(record);
        break;
      }
      if (onChain.has(record)) {
        base = OV_CYCLIC;
        break;
      }
      chain.push(record);
      onChain.add(record);
      record = tree.parentOf(record);
      if (!record) {
        base = ovStatsStart();
        break;
      }
    }
    if (base === OV_CYCLIC) {
      for (const record of chain) prefix.set(record, OV_CYCLIC);
      return OV_CYCLIC;
    }
    for (let i = chain.length - 1; i >= 0; i -= 1) {
      base = ovStatsStep(base, chain[i].entry, syntheticHits);
      prefix.set(chain[i], base);
    }
    return base;
  };
}

// The branch of each candidate end, with its counts and its score against the visible tail.
function ovScoredBranches(candidates, tree, syntheticHits, tailTexts) {
  const prefixState = ovPrefixStates(tree, syntheticHits);
  return candidates.map((record) => {
    const state = prefixState(record);
    const branch = { leaf: record, nodes: null, stats: null, score: 0 };
    if (state === OV_CYCLIC) {
      branch.nodes = tree.branchFrom(record);
      branch.stats = ovBranchStats(branch.nodes, syntheticHits);
    } else {
      branch.stats = ovStatsFinish(state, syntheticHits);
    }
    branch.score = scoreBranchAgainstVisibleTail(branch.stats, tailTexts);
    return branch;
  });
}

// The branch whose turns are sent: the best match with the visible tail; without any match, the
// current branch, else the one of most turns.
function ovChooseBranch(branches, currentBranch) {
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
  return { selected, visibleScore };
}

// Every node's turn, by time; tool images are carried along the time order.
function ovTurnsByTime(nodes) {
  const timed = nodes.map((record, index) => {
    const entry = record.entry;
    const time = entry.turn || entry.toolImages ? ovTimeOrPlaceholder(entry.time, index) : 0;
    return { entry, index, time };
  });
  timed.sort((a, b) => a.time - b.time || a.index - b.index);
  return ovAssembleTurns(timed).turns;
}

function ovMarkerNodes(nodes) {
  const markerNodes = [];
  for (const record of nodes) {
    const text = record.entry.text;
    if (text && OV_MARKER_TEXTS.some((marker) => text.includes(marker))) {
      markerNodes.push(ovNodePreview(record.node, record.id));
    }
  }
  return markerNodes;
}

function ovBranchSummaries(tree, branches) {
  return branches
    .map((branch, order) => ({ branch, order }))
    .sort((a, b) => b.branch.stats.turns - a.branch.stats.turns || a.order - b.order)
    .slice(0, OV_PREVIEW_COUNT)
    .map(({ branch }) => ({
      leafId: branch.leaf.id,
      turns: branch.stats.turns,
      tail: ovBranchTail(tree, branch, OV_SUMMARY_TAIL),
    }));
}

function ovExtractFromMapping(data, mapping) {
  const page = ovPageGlobal();
  const { nodes, byId, skipped, skippedContentTypes, toolImageMessages } = ovReadNodes(mapping);
  const missingNodeIds = [];
  const cycleNodeIds = [];
  const endCandidates = ovEndCandidates(nodes, byId, missingNodeIds);

  let currentId = '';
  if (typeof data.current_node === 'string') currentId = data.current_node;
  else if (typeof data.currentNode === 'string') currentId = data.currentNode;
  const current = currentId ? byId.get(currentId) : undefined;
  const tree = ovMappingTree(byId, missingNodeIds, cycleNodeIds);

  const tailValue = page.__orvanelVisibleTailTexts;
  const tail = Array.isArray(tailValue) ? tailValue : [];
  const tailTexts = ovPrepareTail(tail);
  ovMarkTailHits(nodes, tailTexts);
  const syntheticHits = ovTailHits('assistant', '', tailTexts);

  const candidates = [];
  if (current) candidates.push(current);
  candidates.push(...endCandidates);
  const branches = ovScoredBranches(candidates, tree, syntheticHits, tailTexts);
  const currentBranch = current ? branches[0] : null;
  const { selected, visibleScore } = ovChooseBranch(branches, currentBranch);
  const branchTurns = selected ? ovAssembleBranch(ovBranchNodes(tree, selected)).turns : [];
  const allTurns = ovTurnsByTime(nodes);

  const result = branchTurns.length ? branchTurns : allTurns;
  const selectedBy = visibleScore > 0 ? 'visible-tail-branch' : branchTurns.length ? 'branch' : 'all';
  const markerNodes = ovMarkerNodes(nodes);
  const branchSummaries = ovBranchSummaries(tree, branches);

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
