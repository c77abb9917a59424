// The in-thread search: every occurrence of a text in the open thread's stored turns (rendered
// or not), counted, highlighted in the rendered turns and stepped through, widening the rendered
// window when a match lies in an earlier turn.
import { SEARCH_HIGHLIGHT_ALL_LIMIT } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { guarded, isComposingKey, isShown, on, setHidden } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";
import { parseTurnRawJson } from "../../core/text.js";
import { moveTurnWindow, revealTurnInWindow } from "../transcript/render.js";
import { hasUnreadTurns, isCutTurn, readTurnCandidates, windowEnd } from "../transcript/pages.js";
import { textFromRenderedHtml } from "../transcript/cleaners.js";

claimState({
  threadSearch: {
    query: "",
    matches: [],
    activeIndex: -1,
    marks: [],
    marksByTurn: new Map(),
    highlightKey: "",
    activeMark: null,
  },
});

const THREAD_SEARCH_DEBOUNCE_MS = 250;
const MIN_QUERY_LENGTH = 2;
const MAX_SELECTION_LENGTH = 199;
const MARK_BACKGROUND = "#caa94a";
const ACTIVE_MARK_BACKGROUND = "#ff9632";
const UNMARKED_PARENTS = new Set(["SCRIPT", "STYLE", "MARK", "TEXTAREA"]);

let threadSearchTimer = null;

// The text as a literal part of a regular expression.
export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function turnSearchableText(turn) {
  const raw = parseTurnRawJson(turn);
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") return raw.text;
  const html = turn && turn.content_rendered_html;
  if (typeof html === "string" && html !== "") return textFromRenderedHtml(html);
  return "";
}

function searchBar() {
  return elements.threadSearch || null;
}

function barCloseButton() {
  const bar = searchBar();
  return bar ? bar.querySelector("button[aria-label='Close search']") : null;
}

export function updateThreadSearchCount() {
  const search = STATE.threadSearch;
  const count = elements.threadSearchCount;
  if (!count) return;
  if (search.query.trim().length < MIN_QUERY_LENGTH) count.textContent = "";
  else if (search.matches.length === 0) count.textContent = "No results";
  else count.textContent = `${search.activeIndex + 1}/${search.matches.length}`;
}

export function clearThreadSearchMarks() {
  const search = STATE.threadSearch;
  const parents = new Set();
  for (const mark of search.marks) {
    const parent = mark.parentNode;
    if (!parent) continue;
    parent.replaceChild(document.createTextNode(mark.textContent), mark);
    parents.add(parent);
  }
  for (const parent of parents) parent.normalize();
  search.marks = [];
  search.marksByTurn = new Map();
  search.highlightKey = "";
  search.activeMark = null;
}

function isMarkable(node, root) {
  for (let parent = node.parentNode; parent && parent !== root; parent = parent.parentNode) {
    if (UNMARKED_PARENTS.has(parent.nodeName)) return false;
  }
  return true;
}

function buildMark(text) {
  const mark = document.createElement("mark");
  mark.className = "ov-search-mark";
  mark.textContent = text;
  Object.assign(mark.style, {
    background: MARK_BACKGROUND,
    color: "#0d1110",
    borderRadius: "2px",
    padding: "0 1px",
  });
  return mark;
}

export function markOccurrencesInTurn(turnElement, query) {
  const needle = String(query == null ? "" : query).trim();
  if (!turnElement || needle.length < MIN_QUERY_LENGTH) return [];
  const pattern = new RegExp(escapeRegExp(needle), "gi");
  const walker = document.createTreeWalker(turnElement, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeValue && isMarkable(node, turnElement)) nodes.push(node);
  }
  const found = [];
  for (const node of nodes) {
    const text = node.nodeValue;
    pattern.lastIndex = 0;
    let match = pattern.exec(text);
    if (!match) continue;
    const fragment = document.createDocumentFragment();
    let from = 0;
    while (match) {
      if (match.index > from) fragment.appendChild(document.createTextNode(text.slice(from, match.index)));
      const mark = buildMark(match[0]);
      fragment.appendChild(mark);
      found.push(mark);
      from = match.index + match[0].length;
      match = pattern.exec(text);
    }
    if (from < text.length) fragment.appendChild(document.createTextNode(text.slice(from)));
    node.parentNode.replaceChild(fragment, node);
  }
  STATE.threadSearch.marks.push(...found);
  return found;
}

function turnElementInPage(turnId) {
  const list = elements.turnList;
  if (!list) return null;
  for (const element of list.querySelectorAll("[data-turn-id]")) {
    if (element.getAttribute("data-turn-id") === turnId) return element;
  }
  return null;
}

function highlightKeyNow() {
  return `${STATE.threadSearch.query.trim()}:${STATE.visibleStartIndex}:${windowEnd()}`;
}

export function applySearchHighlights() {
  clearThreadSearchMarks();
  const search = STATE.threadSearch;
  const query = search.query.trim();
  if (query.length < MIN_QUERY_LENGTH || search.matches.length === 0) return;
  markRenderedMatches();
}

// Highlights the rendered turns with matches that have none yet.
function markRenderedMatches() {
  const search = STATE.threadSearch;
  const query = search.query.trim();
  search.highlightKey = highlightKeyNow();
  if (search.matches.length > SEARCH_HIGHLIGHT_ALL_LIMIT) return;
  const withMatches = new Set(search.matches.map((match) => match.turnId));
  const list = elements.turnList;
  if (!list) return;
  for (const element of list.querySelectorAll("[data-turn-id]")) {
    const turnId = element.getAttribute("data-turn-id");
    if (withMatches.has(turnId) && !search.marksByTurn.has(turnId)) {
      search.marksByTurn.set(turnId, markOccurrencesInTurn(element, query));
    }
  }
}

// Highlights the current match (and, when the highlights are stale, all of them again); gives
// the current highlight, or null when its turn is not in the page.
function markActiveMatch(match) {
  const search = STATE.threadSearch;
  if (search.highlightKey !== highlightKeyNow()) applySearchHighlights();
  let turnMarks = search.marksByTurn.get(match.turnId);
  if (!turnMarks || turnMarks.length === 0 || !turnMarks[0].isConnected) {
    const element = turnElementInPage(match.turnId);
    if (!element) return null;
    turnMarks = markOccurrencesInTurn(element, search.query);
    search.marksByTurn.set(match.turnId, turnMarks);
  }
  if (search.activeMark && search.activeMark.isConnected) search.activeMark.style.background = MARK_BACKGROUND;
  const target = turnMarks.length > 0 ? turnMarks[Math.min(match.occ, turnMarks.length - 1)] : null;
  search.activeMark = target;
  if (target) target.style.background = ACTIVE_MARK_BACKGROUND;
  return target;
}

function centre(mark) {
  if (mark && mark.isConnected && typeof mark.scrollIntoView === "function") {
    mark.scrollIntoView({ block: "center", behavior: "auto" });
  }
}

// Layout can settle over the next two frames, and a scroll placed for the opening of the thread
// may still be pending then: the current match is centred again on both.
function keepCentred(index) {
  const again = () => {
    if (STATE.threadSearch.activeIndex === index) centre(STATE.threadSearch.activeMark);
  };
  window.requestAnimationFrame(() => {
    again();
    window.requestAnimationFrame(again);
  });
}

function showActiveMatch(match) {
  const search = STATE.threadSearch;
  const target = markActiveMatch(match);
  if (target) {
    centre(target);
    keepCentred(search.activeIndex);
  }
  updateThreadSearchCount();
}

// A match outside the rendered window moves the window to it (reading its turns first when
// they are not read yet; the match is shown once they are, unless the search moved on).
export function goToActiveThreadSearchMatch() {
  const search = STATE.threadSearch;
  const match = search.matches[search.activeIndex];
  if (!match) {
    updateThreadSearchCount();
    return null;
  }
  const moved = revealTurnInWindow(match.turnIndex);
  if (!moved) {
    showActiveMatch(match);
    return null;
  }
  updateThreadSearchCount();
  return moved.then(() => {
    if (search.matches[search.activeIndex] === match) showActiveMatch(match);
  }, (error) => console.error("[Orvanel] reading the turns of a match failed:", error));
}

// A re-render of the transcript (earlier turns loaded on scrolling, a sync) replaces the turns
// and their highlights; while the search has a current match they are made again at once.
function refreshHighlightsAfterRender() {
  const search = STATE.threadSearch;
  const match = search.matches[search.activeIndex];
  if (!match) return;
  if (search.activeMark && search.activeMark.isConnected) {
    // Turns added to the window around the current match get their highlights; the view stays.
    if (search.highlightKey && search.highlightKey !== highlightKeyNow()) markRenderedMatches();
    return;
  }
  search.highlightKey = "";
  markActiveMatch(match);
}

// Occurrences never overlap: the next look starts after the end of the previous one.
function matchesInTurn(turn, turnIndex, needle, matches) {
  const text = turnSearchableText(turn).toLowerCase();
  let occ = 0;
  for (let at = text.indexOf(needle); at !== -1; at = text.indexOf(needle, at + needle.length)) {
    matches.push({ turnIndex, turnId: turn.id, occ });
    occ += 1;
  }
}

function findMatches(needle) {
  const matches = [];
  STATE.currentTurns.forEach((turn, turnIndex) => matchesInTurn(turn, turnIndex, needle, matches));
  return matches;
}

// Over turns not read yet: the store counts the matches of a turn by the rule above where it
// can and names the other turns that may match; the rule runs on those, and on streamed turns
// not stored yet.
async function findMatchesInStore(needle, query) {
  const found = await readTurnCandidates(query);
  if (!found) return null;
  // The store's listing had moved on: the window is read again before anything is marked.
  if (hasUnreadTurns(STATE.visibleStartIndex, windowEnd())) {
    await moveTurnWindow(STATE.visibleStartIndex, STATE.visibleEndIndex);
  }
  const matches = [];
  for (const { index, turn, id, count } of found) {
    if (turn) matchesInTurn(turn, index, needle, matches);
    else for (let occ = 0; occ < count; occ += 1) matches.push({ turnIndex: index, turnId: id, occ });
  }
  STATE.currentTurns.forEach((turn, turnIndex) => {
    if (turnIndex >= STATE.storedTurnTotal) matchesInTurn(turn, turnIndex, needle, matches);
  });
  return matches;
}

function showMatches(matches) {
  const search = STATE.threadSearch;
  search.matches = matches;
  if (search.matches.length === 0) {
    updateThreadSearchCount();
    return null;
  }
  // A chat reads newest-last, so the search starts at the latest match.
  search.activeIndex = search.matches.length - 1;
  return goToActiveThreadSearchMatch();
}

let searchSequence = 0;

// Gives a promise when the thread has turns not read yet (the store is asked), else null.
export function runThreadSearch(query) {
  clearThreadSearchMarks();
  const search = STATE.threadSearch;
  search.query = String(query == null ? "" : query);
  search.matches = [];
  search.activeIndex = -1;
  searchSequence += 1;
  updateThreadSearchCount();
  const needle = search.query.trim().toLowerCase();
  if (needle.length < MIN_QUERY_LENGTH) return null;
  // A turn the page has only the head of is counted by the store, like one not read at all.
  if (!hasUnreadTurns() && !STATE.currentTurns.some(isCutTurn)) return showMatches(findMatches(needle));
  const sequence = searchSequence;
  const thread = STATE.selectedThread;
  return findMatchesInStore(needle, search.query.trim()).then((matches) => {
    if (!matches || sequence !== searchSequence || STATE.selectedThread !== thread) return null;
    return showMatches(matches);
  }).catch((error) => {
    // A find that a newer one replaced is dropped by the store too; only the current one tells.
    if (sequence === searchSequence) console.error("[Orvanel] in-thread search failed:", error);
  });
}

export function navigateThreadSearch(direction) {
  const search = STATE.threadSearch;
  const total = search.matches.length;
  if (total === 0) return;
  search.activeIndex = (((search.activeIndex + direction) % total) + total) % total;
  goToActiveThreadSearchMatch();
}

function cancelPendingThreadSearch() {
  if (threadSearchTimer !== null) window.clearTimeout(threadSearchTimer);
  threadSearchTimer = null;
}

// Shows the bar with a query already in it and searches at once (a sidebar hit carries its
// query here).
export function showThreadSearchWith(query) {
  if (!STATE.selectedThread || !elements.threadSearchInput) return;
  setHidden(searchBar(), false);
  cancelPendingThreadSearch();
  elements.threadSearchInput.value = query;
  runThreadSearch(query);
  // The hit was chosen where the focus was; Enter and Escape now go to the find bar.
  elements.threadSearchInput.focus({ preventScroll: true });
}

export function openThreadSearch() {
  if (!STATE.selectedThread) return;
  setHidden(searchBar(), false);
  const input = elements.threadSearchInput;
  const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
  const selected = selection ? String(selection.toString()).trim() : "";
  if (selected.length >= MIN_QUERY_LENGTH && selected.length <= MAX_SELECTION_LENGTH && input) {
    cancelPendingThreadSearch();
    input.value = selected;
    runThreadSearch(selected);
  }
  if (input) {
    input.focus();
    input.select();
  }
}

export function closeThreadSearch() {
  cancelPendingThreadSearch();
  searchSequence += 1;
  clearThreadSearchMarks();
  const search = STATE.threadSearch;
  search.query = "";
  search.matches = [];
  search.activeIndex = -1;
  setHidden(searchBar(), true);
  if (elements.threadSearchInput) elements.threadSearchInput.value = "";
  if (elements.threadSearchCount) elements.threadSearchCount.textContent = "";
}

function isFindShortcut(event) {
  return (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey &&
    typeof event.key === "string" && event.key.toLowerCase() === "f";
}

export function initThreadSearch() {
  if (elements.turnList) {
    new MutationObserver(guarded("refreshing the highlights", () => refreshHighlightsAfterRender()))
      .observe(elements.turnList, { childList: true });
  }
  document.addEventListener("keydown", (event) => {
    if (!isFindShortcut(event) || !STATE.selectedThread) return;
    event.preventDefault();
    guarded("opening the thread search", () => openThreadSearch())();
  });
  on(elements.jumpSearch, "click", guarded("toggling the thread search", () => {
    if (isShown(searchBar())) closeThreadSearch();
    else openThreadSearch();
  }));
  const input = elements.threadSearchInput;
  on(input, "input", () => {
    cancelPendingThreadSearch();
    threadSearchTimer = window.setTimeout(guarded("searching the thread", () => {
      threadSearchTimer = null;
      runThreadSearch(input.value);
    }), THREAD_SEARCH_DEBOUNCE_MS);
  });
  on(input, "keydown", guarded("stepping the thread search", (event) => {
    if (event.key === "Enter" && !isComposingKey(event)) {
      event.preventDefault();
      navigateThreadSearch(event.shiftKey ? -1 : 1);
    } else if (event.key === "Escape") {
      event.preventDefault();
      closeThreadSearch();
    }
  }));
  on(elements.threadSearchPrev, "click", guarded("stepping the thread search", () => navigateThreadSearch(-1)));
  on(elements.threadSearchNext, "click", guarded("stepping the thread search", () => navigateThreadSearch(1)));
  // The bar's own close leaves the sidebar search as it was, so it stays out of the page-wide
  // click that closes that one.
  on(barCloseButton(), "click", (event) => {
    event.stopPropagation();
    guarded("closing the thread search", () => closeThreadSearch())();
  });
}
