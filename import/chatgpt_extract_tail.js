// How well a branch of a ChatGPT conversation agrees with the turns the page shows (the visible
// tail): match texts, each turn's hits on the tail, and a branch's counts and score without
// building its turns.
// No DOM and no requests. Like chatgpt_extract.js, which it comes before, this text goes
// unchanged into the page scripts that import (its functions become locals of the script's own
// function). It cuts texts with the text-cut piece's ovCutChars.

const OV_MATCH_CHARS = 180;
const OV_TAIL_BONUS = 4;
// Every run of white space, matched so that a lone blank (most of them) is left alone.
const OV_BLANK_RUNS = /\s{2,}|[^\S ]/g;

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
