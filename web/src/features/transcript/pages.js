// The open thread's turns are read a page at a time: STATE.currentTurns is as long as the
// thread's listing, and a turn not read yet is a hole in it. Opening a thread of thousands of
// turns then costs the page it shows, not the whole thread crossing the bridge.
import { invoke } from "../../core/bridge.js";
import { STATE, claimState } from "../../core/state.js";

claimState({
  // Stored turns of the open thread as of the last page read; streamed partial replies that
  // are not stored yet stand after them in STATE.currentTurns.
  storedTurnTotal: 0,
});

// The open thread's turns, and how many of them are stored (kept when not given).
export function setTurns(turns, storedTotal = STATE.storedTurnTotal) {
  STATE.currentTurns = turns;
  STATE.storedTurnTotal = storedTotal;
}

export const TURN_PAGE_COMMAND = "list_turn_page_for_thread";
export const TURN_FIND_COMMAND = "find_turns_in_thread";
export const WHOLE_TURN_COMMAND = "get_turn";

// A page carries a very long turn as its head, `content_cut` set; whatever needs all of its text
// (the rest shown, Copy, Edit, Retry, a scan) reads it whole first.
export function isCutTurn(turn) {
  return Boolean(turn && typeof turn === "object" && turn.content_cut);
}

function listedIndex(id) {
  return Array.isArray(STATE.currentTurns) ? STATE.currentTurns.findIndex((turn) => turn && turn.id === id) : -1;
}

// Reads of the same turn at once (Copy pressed while the rest is on its way) share one call.
const wholeReads = new Map();

// The turn whole: read from the store when the page had only its head, and put into the open
// thread's listing in place of that head. Rejects with the store's error.
export function readWholeTurn(turn) {
  if (!isCutTurn(turn)) return Promise.resolve(turn);
  const listed = listedIndex(turn.id);
  if (listed >= 0 && !isCutTurn(STATE.currentTurns[listed])) return Promise.resolve(STATE.currentTurns[listed]);
  if (wholeReads.has(turn.id)) return wholeReads.get(turn.id);
  const reading = invoke(WHOLE_TURN_COMMAND, { turnId: turn.id }).then((whole) => {
    if (!whole || typeof whole !== "object" || whole.id !== turn.id) throw new Error("The whole message could not be read.");
    const index = listedIndex(turn.id);
    if (index >= 0 && isCutTurn(STATE.currentTurns[index])) STATE.currentTurns[index] = whole;
    return whole;
  }).finally(() => wholeReads.delete(turn.id));
  wholeReads.set(turn.id, reading);
  return reading;
}

function count(value) {
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : 0;
}

function pageOf(answer) {
  const source = answer && typeof answer === "object" ? answer : {};
  const total = count(source.total);
  const turns = Array.isArray(source.turns) ? source.turns.filter((turn) => turn && typeof turn === "object") : [];
  return { total, start: Math.min(count(source.start), total), turns };
}

// One page of the thread's listing: {limit} plus beforeTurnId, afterTurnId or start, or the
// newest turns when none is given.
export async function readTurnPage(threadId, place) {
  return pageOf(await invoke(TURN_PAGE_COMMAND, { threadId, ...place }));
}

// How many of the newest turns a reply wait reads: a send adds its own turn and the reply.
export const NEWEST_TURNS_READ = 12;

// The stored turns of the thread after the first `count`, from one page of its newest turns:
// a wait that polls during a reply reads only the thread's tail, however long the thread.
// Answers null when the read fails.
export async function readTurnsAfter(threadId, count) {
  let page;
  try {
    page = await readTurnPage(threadId, { limit: NEWEST_TURNS_READ });
  } catch (_) {
    return null;
  }
  return page.turns.filter((_, offset) => page.start + offset >= count);
}

function placeTurns(listing, start, turns) {
  turns.forEach((turn, offset) => {
    if (start + offset < listing.length) listing[start + offset] = turn;
  });
}

// Ids of replies streamed into the listing that the store does not hold yet.
const streamedReplies = new Set();

// A streamed reply is in the listing (`stored` false), or the store now holds it.
export function noteStreamedReply(id, stored) {
  if (typeof id !== "string" || id === "") return;
  if (stored) streamedReplies.delete(id);
  else streamedReplies.add(id);
}

// The streamed replies of the listing that are not stored, which a new page of the same thread
// keeps: a reply the user has seen stays on screen (a stopped one the provider may never give
// back) until the store holds it or the thread's newest stored turn is a reply after it.
function unstoredRepliesKept(page) {
  const thread = STATE.selectedThread;
  const old = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  const streamed = old.filter((turn) => turn && streamedReplies.has(turn.id) && turn.role === "assistant" &&
    thread && turn.thread_id === thread.id);
  if (streamed.length === 0) return [];
  const newest = page.start + page.turns.length === page.total ? page.turns[page.turns.length - 1] : null;
  const answered = (turn) => (newest && newest.role === "assistant") || page.turns.some((stored) =>
    stored.id === turn.id || (stored.role === "assistant" && stored.attempt_id === turn.id));
  for (const turn of streamed) if (answered(turn)) streamedReplies.delete(turn.id);
  return streamed.filter((turn) => streamedReplies.has(turn.id));
}

// A listing of the thread holding only the turns of this page, and the replies streamed after
// them that are not stored yet.
export function adoptTurnPage(page) {
  const kept = unstoredRepliesKept(page);
  const listing = new Array(page.total);
  placeTurns(listing, page.start, page.turns);
  listing.push(...kept);
  STATE.currentTurns = listing;
  STATE.storedTurnTotal = page.total;
}

export function hasUnreadTurns(from = 0, to = Array.isArray(STATE.currentTurns) ? STATE.currentTurns.length : 0) {
  return missingRange(from, to) !== null;
}

function missingRange(from, to) {
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  const end = Math.min(to, turns.length);
  let first = -1;
  let last = -1;
  for (let index = Math.max(0, from); index < end; index += 1) {
    if (turns[index]) continue;
    if (first < 0) first = index;
    last = index;
  }
  return first < 0 ? null : [first, last + 1];
}

// Reads the turns of [from, to) that are not read yet. Answers false when another thread was
// opened meanwhile. When the stored listing has changed under the page (an import, a send), the
// listing starts afresh from the page read, so indexes never point at the wrong turn.
export async function readTurnRange(from, to) {
  const thread = STATE.selectedThread;
  const range = missingRange(from, to);
  if (!thread || !range) return Boolean(thread);
  const page = await readTurnPage(thread.id, { start: range[0], limit: range[1] - range[0] });
  if (STATE.selectedThread !== thread) return false;
  if (page.total !== STATE.storedTurnTotal) {
    adoptTurnPage(page);
    return true;
  }
  placeTurns(STATE.currentTurns, page.start, page.turns);
  return true;
}

// Reads the turns of [from, to) as readTurnRange does, and every one of them the page has only
// the head of whole.
export async function readWholeTurnRange(from, to) {
  if (!(await readTurnRange(from, to))) return false;
  const thread = STATE.selectedThread;
  const cut = STATE.currentTurns.slice(from, to).filter(isCutTurn);
  await Promise.all(cut.map(readWholeTurn));
  return STATE.selectedThread === thread;
}

// The store's find: for each stored turn that holds the query or may, in listing order, either
// its count of occurrences (the store applied the rule) or the turn itself, put into the
// listing, for the caller to apply the rule. Gives them with their indexes, or null when another
// thread was opened meanwhile.
export async function readTurnCandidates(query) {
  const thread = STATE.selectedThread;
  if (!thread) return null;
  const answer = await invoke(TURN_FIND_COMMAND, { threadId: thread.id, query });
  if (STATE.selectedThread !== thread) return null;
  const source = answer && typeof answer === "object" ? answer : {};
  const total = count(source.total);
  const found = (Array.isArray(source.matches) ? source.matches : [])
    .filter((match) => match && count(match.index) < total &&
      ((match.turn && typeof match.turn === "object") || (typeof match.id === "string" && count(match.count) > 0)))
    .map((match) => (match.turn && typeof match.turn === "object"
      ? { index: count(match.index), turn: match.turn }
      : { index: count(match.index), id: match.id, count: count(match.count) }));
  if (total !== STATE.storedTurnTotal) adoptTurnPage({ total, start: 0, turns: [] });
  for (const { index, turn } of found) if (turn) STATE.currentTurns[index] = turn;
  return found;
}

// The end of the shown window of turns: the newest turn while the window follows it.
export function windowEnd(turns = STATE.currentTurns) {
  const length = Array.isArray(turns) ? turns.length : 0;
  const end = STATE.visibleEndIndex;
  return end === null || end === undefined || !(Number(end) < length) ? length : Math.max(0, Number(end));
}
