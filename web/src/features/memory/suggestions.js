// Memory suggestions of the open thread (full and live scans, the badge) and the review bar
// that saves or dismisses them one by one.
import { elements } from "../../core/elements.js";
import { invoke, invokeQuietly } from "../../core/bridge.js";
import { guarded, on, setHidden } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { showToast } from "../../overlays/toast.js";
import { categoryLabel } from "./bundles.js";
import { collectSuggestions } from "./detect.js";
import { memoryAnchor } from "./hash.js";
import { closeInThreadSearch, formatSourceTime, readAllTurns, revealTurnIndex } from "./neighbours.js";
import { refreshSavedMemory, rememberSavedMemory, savedMemoriesOf } from "./saved.js";

const REVIEW_CARD_MAX_CHARS = 4000;
const REVIEW_OUTLINE = "2px solid rgba(255, 150, 50, 0.9)";
const REVIEW_OUTLINE_OFFSET = "3px";

claimState({
  memorySuggestions: [],
  suggestionDismissals: new Set(),
  suggestScanCursor: {},
  // The review of the suggestions, one at a time, while it runs.
  memoryReviewMode: null,
});

function renderPanelQuietly() {
  signal("memory-changed").catch((error) => console.error("[Orvanel] renderMemoryPanel failed", error));
}

export function updateMemoryIconBadge() {
  const badge = elements.memoryIconBadge;
  if (!badge) return;
  const count = STATE.memorySuggestions.length;
  badge.textContent = count > 99 ? "99+" : String(count);
  setHidden(badge, count === 0);
}

// Drops suggestions that are saved or dismissed by now; a review in progress stays on its place.
export function pruneMemorySuggestions() {
  const saved = STATE.memoryContentHashes || new Set();
  const before = STATE.memorySuggestions.length;
  STATE.memorySuggestions = STATE.memorySuggestions.filter((suggestion) =>
    !saved.has(suggestion.hash) && !STATE.suggestionDismissals.has(suggestion.hash));
  updateMemoryIconBadge();
  if (STATE.memorySuggestions.length !== before && isReviewing()) goToReviewItem(STATE.memoryReviewMode.index);
}

export async function loadSuggestionState(threadId) {
  STATE.memorySuggestions = [];
  STATE.suggestionDismissals = new Set();
  updateMemoryIconBadge();
  let hashes = [];
  try {
    const answer = await invoke("list_memory_suggestion_dismissals", { threadId });
    hashes = Array.isArray(answer) ? answer.filter((hash) => typeof hash === "string") : [];
  } catch (error) {
    console.warn("[Orvanel] list_memory_suggestion_dismissals failed:", error);
  }
  if (!STATE.selectedThread || STATE.selectedThread.id !== threadId) return;
  for (const hash of hashes) STATE.suggestionDismissals.add(hash);
  pruneMemorySuggestions();
}

// Saved hashes must be the open thread's before a scan compares against them.
async function ensureSavedMemories(thread) {
  try {
    await savedMemoriesOf(thread.id);
  } catch (error) {
    console.warn("[Orvanel] list_memories failed:", error);
  }
}

export async function runGlobalSuggestionScan() {
  const thread = STATE.selectedThread;
  if (!thread) return;
  await ensureSavedMemories(thread);
  if (STATE.selectedThread !== thread || !(await readAllTurns()) || STATE.selectedThread !== thread) return;
  STATE.memorySuggestions = collectSuggestions(STATE.currentTurns, 0);
  updateMemoryIconBadge();
  renderPanelQuietly();
  if (STATE.memorySuggestions.length > 0) await startSuggestionReview();
  else showToast("No new suggestions found");
}

export function maybeLiveScanNewTurns() {
  const thread = STATE.selectedThread;
  if (!thread) return;
  const count = STATE.currentTurns.length;
  const previous = STATE.suggestScanCursor[thread.id];
  STATE.suggestScanCursor[thread.id] = count;
  if (previous === undefined || count <= previous) return;
  const known = new Set(STATE.memorySuggestions.map((suggestion) => suggestion.hash));
  const added = collectSuggestions(STATE.currentTurns.slice(previous), previous)
    .filter((suggestion) => !known.has(suggestion.hash));
  if (added.length === 0) return;
  STATE.memorySuggestions = STATE.memorySuggestions.concat(added);
  updateMemoryIconBadge();
  if (isReviewing()) updateReviewCounter();
  renderPanelQuietly();
  const noun = added.length === 1 ? "memory suggestion" : "memory suggestions";
  showToast(`${added.length} ${noun} — open the memory panel to review`);
}

// ---- The review bar ----

// A review state without an explicit inactive mark counts as active.
function isReviewing() {
  return Boolean(STATE.memoryReviewMode) && STATE.memoryReviewMode.active !== false;
}

function currentSuggestion() {
  return isReviewing() ? STATE.memorySuggestions[STATE.memoryReviewMode.index] || null : null;
}

function restoreReviewOutline() {
  const mode = STATE.memoryReviewMode;
  const mark = mode && mode.activeMark;
  if (!mark) return;
  mark.element.style.outline = mark.outline;
  mark.element.style.outlineOffset = mark.outlineOffset;
  mode.activeMark = null;
}

function updateReviewCounter() {
  if (!elements.memoryReviewCount) return;
  const total = STATE.memorySuggestions.length;
  elements.memoryReviewCount.textContent = total === 0 ? "0" : `${STATE.memoryReviewMode.index + 1}/${total}`;
}

// Code blocks in document order, also those inside shadow roots.
function codeBlocksIn(root, found = []) {
  for (const child of Array.from(root.children || [])) {
    if (child.tagName === "PRE") found.push(child);
    if (child.shadowRoot) codeBlocksIn(child.shadowRoot, found);
    codeBlocksIn(child, found);
  }
  return found;
}

function turnElementOf(turnId) {
  const list = elements.turnList;
  if (!list) return null;
  return Array.from(list.querySelectorAll(".turn[data-turn-id]"))
    .find((element) => element.getAttribute("data-turn-id") === turnId) || null;
}

function outlineSuggestionTarget(suggestion) {
  const turnIndex = STATE.currentTurns.findIndex((turn) => turn && turn.id === suggestion.turnId);
  revealTurnIndex(turnIndex >= 0 ? turnIndex : suggestion.turnIndex);
  const turnElement = turnElementOf(suggestion.turnId);
  if (!turnElement) return;
  let target = turnElement;
  if (suggestion.anchorKind === "fence" && suggestion.fenceIndex !== null) {
    target = codeBlocksIn(turnElement)[suggestion.fenceIndex] || turnElement;
  }
  STATE.memoryReviewMode.activeMark = {
    element: target,
    outline: target.style.outline,
    outlineOffset: target.style.outlineOffset,
  };
  target.style.outline = REVIEW_OUTLINE;
  target.style.outlineOffset = REVIEW_OUTLINE_OFFSET;
  if (typeof target.scrollIntoView === "function") target.scrollIntoView({ block: "center", behavior: "auto" });
}

function reviewLabelOf(suggestion) {
  if (typeof suggestion.userLabel === "string") return suggestion.userLabel;
  return suggestion.suggestedLabel || "";
}

function findReviewMatch(suggestion, label) {
  const anchor = memoryAnchor(label, suggestion.content);
  if (anchor === null) return null;
  const thread = STATE.selectedThread;
  const saved = thread && STATE.savedMemoriesThreadId === thread.id && Array.isArray(STATE.savedMemories)
    ? STATE.savedMemories : [];
  const memory = saved.find((candidate) => memoryAnchor(candidate.label, candidate.content) === anchor);
  return memory ? { memory, anchor } : null;
}

function showReviewMatch() {
  const suggestion = currentSuggestion();
  if (!suggestion) return;
  const label = elements.memoryReviewLabel ? elements.memoryReviewLabel.value : reviewLabelOf(suggestion);
  const match = findReviewMatch(suggestion, label);
  STATE.memoryReviewMode.matchMemoryId = match ? match.memory.id : null;
  if (match && elements.memoryReviewMatchText) {
    const memory = match.memory;
    const name = typeof memory.label === "string" && memory.label !== ""
      ? memory.label : match.anchor.replace(/^(?:sql|label):/, "");
    const captured = memory.source_ms !== null && memory.source_ms !== undefined
      ? ` — captured ${formatSourceTime(Number(memory.source_ms))}` : "";
    elements.memoryReviewMatchText.textContent = `Matches saved memory "${name}"${captured}`;
  }
  setHidden(elements.memoryReviewMatch, !match);
  setHidden(elements.memoryReviewSave, Boolean(match));
}

function fillReviewCard(suggestion) {
  if (elements.memoryReviewBadge) {
    elements.memoryReviewBadge.className = `memory-badge memory-badge-${suggestion.category}`;
    elements.memoryReviewBadge.textContent = categoryLabel(suggestion.category);
  }
  if (elements.memoryReviewDate) {
    elements.memoryReviewDate.textContent = suggestion.sourceMs ? formatSourceTime(suggestion.sourceMs) : "";
  }
  if (elements.memoryReviewContent) {
    const content = suggestion.content;
    elements.memoryReviewContent.textContent = content.length > REVIEW_CARD_MAX_CHARS
      ? `${content.slice(0, REVIEW_CARD_MAX_CHARS)}\n… (${content.length - REVIEW_CARD_MAX_CHARS} more characters — full content is saved)`
      : content;
  }
  if (elements.memoryReviewLabel) elements.memoryReviewLabel.value = reviewLabelOf(suggestion);
  showReviewMatch();
}

export function goToReviewItem(index) {
  if (!isReviewing()) return;
  const total = STATE.memorySuggestions.length;
  if (total === 0) {
    endSuggestionReview();
    return;
  }
  const mode = STATE.memoryReviewMode;
  mode.index = ((Number(index) || 0) % total + total) % total;
  restoreReviewOutline();
  const suggestion = STATE.memorySuggestions[mode.index];
  outlineSuggestionTarget(suggestion);
  updateReviewCounter();
  fillReviewCard(suggestion);
}

export async function startSuggestionReview() {
  if (STATE.memorySuggestions.length === 0) {
    endSuggestionReview();
    showToast("No suggestions to review — try a scan");
    return;
  }
  const thread = STATE.selectedThread;
  if (thread) await ensureSavedMemories(thread);
  if (STATE.memorySuggestions.length === 0) return;
  restoreReviewOutline();
  STATE.memoryReviewMode = { active: true, index: 0, activeMark: null, matchMemoryId: null, busy: false };
  closeInThreadSearch();
  setHidden(elements.memoryPanel, true);
  setHidden(elements.memoryReview, false);
  goToReviewItem(0);
}

export function endSuggestionReview() {
  restoreReviewOutline();
  if (STATE.memoryReviewMode) STATE.memoryReviewMode.active = false;
  setHidden(elements.memoryReview, true);
}

export function navigateReview(step) {
  if (isReviewing()) goToReviewItem(STATE.memoryReviewMode.index + step);
}

export function setReviewItemLabel(value) {
  const suggestion = currentSuggestion();
  if (!suggestion) return;
  suggestion.userLabel = String(value == null ? "" : value);
  showReviewMatch();
}

async function saveSuggestion(thread, suggestion, replace) {
  const typed = elements.memoryReviewLabel ? elements.memoryReviewLabel.value.trim() : reviewLabelOf(suggestion).trim();
  const label = typed === "" ? null : typed;
  const sourceMs = suggestion.sourceMs || null;
  const matchId = STATE.memoryReviewMode.matchMemoryId;
  const match = replace && matchId && Array.isArray(STATE.savedMemories)
    ? STATE.savedMemories.find((memory) => memory.id === matchId) : null;
  try {
    if (match) {
      await invoke("update_memory", { memoryId: match.id, category: suggestion.category, label, content: suggestion.content, sourceMs });
      refreshSavedMemory(match, suggestion.category, label, suggestion.content, sourceMs);
      showToast("Memory replaced with newer version");
    } else {
      const record = await invoke("add_memory", {
        threadId: thread.id, category: suggestion.category, label, content: suggestion.content, sourceMs,
      });
      rememberSavedMemory(thread.id, record);
      showToast("Saved to memory");
    }
  } catch (error) {
    console.error("[Orvanel] saving a suggestion failed", error);
    showToast("Failed to save memory");
    return false;
  }
  STATE.memoryContentHashes.add(suggestion.hash);
  return true;
}

export async function resolveReviewItem(save, { replace = false } = {}) {
  const suggestion = currentSuggestion();
  const thread = STATE.selectedThread;
  const mode = STATE.memoryReviewMode;
  if (!suggestion || !thread || mode.busy) return;
  mode.busy = true;
  try {
    if (save) {
      if (!(await saveSuggestion(thread, suggestion, replace))) return;
    } else {
      STATE.suggestionDismissals.add(suggestion.hash);
      invokeQuietly("dismiss_memory_suggestion", { threadId: thread.id, contentHash: suggestion.hash });
    }
  } finally {
    mode.busy = false;
  }
  if (STATE.memoryReviewMode !== mode || !mode.active || STATE.selectedThread !== thread) return;
  restoreReviewOutline();
  const position = STATE.memorySuggestions.indexOf(suggestion);
  if (position >= 0) STATE.memorySuggestions.splice(position, 1);
  updateMemoryIconBadge();
  renderPanelQuietly();
  if (STATE.memorySuggestions.length === 0) {
    endSuggestionReview();
    showToast("All suggestions reviewed");
    return;
  }
  goToReviewItem(Math.min(position >= 0 ? position : mode.index, STATE.memorySuggestions.length - 1));
}

export function bindSuggestionReview() {
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && isReviewing()) guarded("ending the review", () => endSuggestionReview())();
  });
  on(elements.memoryScan, "click", guarded("scanning for suggestions", () => runGlobalSuggestionScan()));
  on(elements.memoryReviewOpen, "click", guarded("starting the review", () => startSuggestionReview()));
  on(elements.memoryReviewPrev, "click", guarded("moving the review", () => navigateReview(-1)));
  on(elements.memoryReviewNext, "click", guarded("moving the review", () => navigateReview(1)));
  on(elements.memoryReviewSave, "click", guarded("saving a suggestion", () => resolveReviewItem(true)));
  on(elements.memoryReviewKeep, "click", guarded("saving a suggestion", () => resolveReviewItem(true)));
  on(elements.memoryReviewReplace, "click", guarded("replacing a memory", () =>
    resolveReviewItem(true, { replace: true })));
  on(elements.memoryReviewDismiss, "click", guarded("dismissing a suggestion", () => resolveReviewItem(false)));
  on(elements.memoryReviewDone, "click", guarded("ending the review", () => endSuggestionReview()));
  on(elements.memoryReviewLabel, "input", guarded("labelling a suggestion", () =>
    setReviewItemLabel(elements.memoryReviewLabel.value)));
}
