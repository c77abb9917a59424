// Opening a thread: the header, the composer's state, the remembered selection, its turns (with
// the placeholder turns of threads that have none stored yet), and the empty state.
import {
  INITIAL_TURN_COUNT, LAST_THREAD_KEY_PREFIX, NATIVE_CONTINUATION_HINT_KEY,
  SESSION_BASELINE_KEY_PREFIX,
} from "../../core/constants.js";
import { composerLockThreadId, lockedByAnotherThread } from "../../core/composer-lock.js";
import { elements } from "../../core/elements.js";
import { getPreference, invoke, invokeQuietly, savePreference } from "../../core/bridge.js";
import { buildActionButton, guarded, setHidden } from "../../core/dom.js";
import { answerSignal, signal } from "../../core/signals.js";
import { nextSyncAskNumber, syncAskStarted } from "../../core/sync-outcome.js";
import { STATE } from "../../core/state.js";
import { traceEnd, traceStart, traced } from "../../core/trace.js";
import { openThreadId, pendingReplyLabel, setHint } from "../../core/status.js";
import {
  errorText, formatServiceName, formatTimestamp, isProviderBackedThread, isRealProviderThreadId,
} from "../../core/text.js";
import {
  OPENING_TURN_READ, closeEditor, extendTurnWindowUpAfterPaint, firstScreenStart, markTurnFailed,
  renderVisibleTurns, setTurnWindow,
} from "../transcript/render.js";
import { adoptTurnPage, readTurnPage, readTurnRange, setTurns, windowEnd } from "../transcript/pages.js";
import { afterNextPaint, restoreScrollTop, updateJumpControls } from "../transcript/scroll.js";
import { renderMemoryPanel } from "../memory/panel.js";
import { endSuggestionReview, loadSuggestionState, maybeLiveScanNewTurns } from "../memory/suggestions.js";
import { closeThreadSearch } from "../search/thread-search.js";
import { currentServiceThreads, loadThreads, markSelectedRow } from "./rows.js";
import { applyDeadThreadReadOnly, clearDeadThreadBanner } from "./hidden.js";
import { providerAnswered } from "../../core/reachability.js";

const REMOTE_PLACEHOLDER_PREFIX = "remote-placeholder-";
const IMPORT_PLACEHOLDER_PREFIX = "incomplete-import-placeholder-";
// Each thread names its own service.
function defaultHint(thread) {
  return `Messages are sent through your logged-in ${formatServiceName(thread.service)} session and cached here.`;
}

function placeholderTurn(thread, prefix, text) {
  return {
    id: prefix + thread.id,
    thread_id: thread.id,
    role: "assistant",
    content_rendered_html: "",
    content_raw_json: JSON.stringify({ text }),
    artifact_type: null,
    artifact_source: null,
    created_at: thread.last_updated,
    provider_created_at: null,
  };
}

function setComposerEnabled(enabled) {
  signal("close-composer", !enabled);
}

export async function restoreSelection({ autoSync = false } = {}) {
  const remembered = await getPreference(LAST_THREAD_KEY_PREFIX + STATE.activeService);
  const listable = currentServiceThreads();
  const thread = listable.find((candidate) => candidate.id === remembered) || listable[0] || null;
  if (!thread) {
    const name = formatServiceName(STATE.activeService);
    showEmptyState(
      `${name} workspace`,
      "Start a chat or open the provider window to sync existing threads into Orvanel.",
    );
    return;
  }
  await selectThreadById(thread.id, { autoSync });
}

export function showEmptyState(title, message) {
  if (elements.threadEyebrow) elements.threadEyebrow.textContent = "Conversation";
  if (elements.threadTitle) elements.threadTitle.textContent = title;
  if (elements.threadMeta) elements.threadMeta.textContent = message;
  setHidden(elements.renameThread, true);
  setHidden(elements.threadWorkspaceRow, true);
  setHidden(elements.headerImportThread, true);
  // The way to the provider window, while its session is not known or something is wrong there.
  setHidden(elements.headerOpenProvider, providerAnswered(STATE.activeService) &&
    !(elements.providerStatus && elements.providerStatus.dataset.status === "error"));
  setHidden(elements.emptyState, false);
  setHidden(elements.threadShell, true);
  STATE.selectedThread = null;
  setTurns([], 0);
  closeEditor(false);
  if (elements.turnList) elements.turnList.replaceChildren();
  signal("sync-badge");
  markSelectedRow();
}

// What the thread is, in words that are true of it: only a thread with a provider conversation
// is a synced one.
function threadKindLabel(thread) {
  if (thread.origin_kind === "remote_available") return `${formatServiceName(thread.service)} conversation, not imported yet`;
  return isProviderBackedThread(thread) ? "Synced conversation" : "Local conversation";
}

function showThreadHeader(thread) {
  setHidden(elements.emptyState, true);
  if (elements.threadEyebrow) elements.threadEyebrow.textContent = threadKindLabel(thread);
  setHidden(elements.threadShell, false);
  if (elements.threadTitle) elements.threadTitle.textContent = thread.title == null ? "" : String(thread.title);
  if (elements.threadMeta) {
    elements.threadMeta.textContent =
      `${formatServiceName(thread.service)} · Updated ${formatTimestamp(thread.last_updated)}`;
  }
  setHidden(elements.renameThread, thread.origin_kind === "remote_available");
  setHidden(elements.composerThreadState, true);
  const backed = isProviderBackedThread(thread);
  setHidden(elements.headerImportThread, !backed);
  if (elements.headerImportThread && backed) {
    elements.headerImportThread.textContent =
      thread.origin_kind === "remote_available" ? "Import Thread" : "Sync Thread";
  }
  // The way to the provider window stays while the status line says something is wrong there.
  const providerTrouble = Boolean(elements.providerStatus) && elements.providerStatus.dataset.status === "error";
  setHidden(elements.headerOpenProvider, !providerTrouble);
  setHidden(elements.threadWorkspaceRow, true);
}

// The folder hint is shown once per installation, and only while its thread is still open.
async function maybeShowFolderHint(thread) {
  const shown = await getPreference(NATIVE_CONTINUATION_HINT_KEY);
  if (shown || STATE.selectedThread !== thread) return;
  setHint(`This thread lives in your ChatGPT folder "${thread.project_name}" — continuing it here keeps it there. Threads started in Orvanel stay fully self-contained.`);
  await savePreference(NATIVE_CONTINUATION_HINT_KEY, "1");
}

const SYNC_NOT_RUNNING_HINT =
  "This thread is not synced yet. Import Thread brings its messages in before you continue.";

// A thread that has never been synced is locked while its sync runs, and only then: the sync is
// started as the thread opens, and the lock goes when it ends or cannot start.
export function releaseSyncLock(threadId) {
  const thread = STATE.selectedThread;
  if (!thread || thread.id !== threadId || thread.origin_kind !== "remote_available") return;
  if (STATE.refreshingThreadIds && STATE.refreshingThreadIds.has(threadId)) return;
  // A sync that brought the thread in opens it again as imported, which sets the composer up.
  const outcome = STATE.providerImportOutcomeByThread && STATE.providerImportOutcomeByThread.get(threadId);
  if (outcome && outcome.status !== "failed" && outcome.accepted !== false) return;
  setComposerEnabled(true);
  setHint(SYNC_NOT_RUNNING_HINT);
}

async function syncUnsyncedThread(thread) {
  const ask = nextSyncAskNumber();
  try {
    await signal("sync-thread", thread, { force: true, silent: true });
  } catch (error) {
    console.warn("[Orvanel] the provider sync did not start:", error);
  }
  if (!syncAskStarted(ask)) releaseSyncLock(thread.id);
}

function prepareComposer(thread) {
  if (thread.origin_kind === "remote_available") {
    setHint(`Syncing this ${formatServiceName(thread.service)} thread before continuing...`);
    setComposerEnabled(false);
    return;
  }
  setComposerEnabled(true);
  // A send or edit under way keeps its word in the hint: here its own, elsewhere whose it is.
  if (lockedByAnotherThread()) {
    signal("show-locked-elsewhere");
    return;
  }
  if (composerLockThreadId() === thread.id) {
    setHint(`${pendingReplyLabel()}…`);
    return;
  }
  setHint(defaultHint(thread));
  if (thread.project_name && !thread.workspace_id) {
    guarded("showing the folder hint", () => maybeShowFolderHint(thread))();
  }
}

async function loadSessionBaseline(thread) {
  const baselines = STATE.sessionTransitionBaseline;
  if (Object.prototype.hasOwnProperty.call(baselines, thread.id)) return;
  const stored = await getPreference(SESSION_BASELINE_KEY_PREFIX + thread.id);
  const value = Number(stored);
  if (stored !== null && stored !== "" && Number.isFinite(value) && value > 0) baselines[thread.id] = value;
}

// A thread whose turns could not be listed shows the error and a way to try again, never the
// turns of the thread that was open before under its header.
function showTurnListingFailure(thread, error) {
  if (STATE.selectedThread !== thread) return;
  console.error("[Orvanel] Failed to load turns:", error);
  setTurns([]);
  setTurnWindow(0, null);
  setComposerEnabled(false);
  const list = elements.turnList;
  if (!list) return;
  const box = document.createElement("div");
  box.className = "turn-list-error";
  box.setAttribute("role", "alert");
  const text = document.createElement("p");
  text.textContent = `The messages of this conversation could not be loaded: ${errorText(error)}`;
  const retry = buildActionButton("Try again", "turn-list-retry", guarded("reloading the turns", async () => {
    retry.disabled = true;
    await loadOpenedThreadTurns(thread, "bottom");
  }));
  box.append(text, retry);
  list.replaceChildren(box);
  updateJumpControls();
}

// True when the turns are on screen; a failure is shown in the transcript instead.
async function loadOpenedThreadTurns(thread, scrollBehavior) {
  if (STATE.selectedThread !== thread) return false;
  prepareComposer(thread);
  if (thread.is_deleted) applyDeadThreadReadOnly(thread);
  try {
    await loadSelectedThreadTurnsWithScroll(scrollBehavior);
    return true;
  } catch (error) {
    showTurnListingFailure(thread, error);
    return false;
  }
}

export async function selectThreadById(threadId, { autoSync = true, scrollBehavior = "bottom", reload = false } = {}) {
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === threadId);
  if (!thread) return;
  const opening = traceStart();
  const previous = STATE.selectedThread;
  STATE.selectedThread = thread;
  if (!previous || previous.id !== thread.id) {
    // Until its own turns arrive, the header of this thread stands over an empty transcript.
    setTurns([]);
    if (elements.turnList) elements.turnList.replaceChildren();
  }
  // An editor and a find bar belong to their thread; a reload of it (a send's or a sync's)
  // keeps them open with what the user typed.
  if (!reload || !previous || previous.id !== thread.id) {
    closeEditor(false);
    closeThreadSearch();
  }
  showThreadHeader(thread);
  endSuggestionReview();

  prepareComposer(thread);
  clearDeadThreadBanner();
  if (thread.is_deleted) applyDeadThreadReadOnly(thread);
  else signal("return-text");

  traceEnd("open:header, search, composer", opening);
  traced("open:list highlight", () => markSelectedRow());
  // The turns are asked for first and painted before the rest of the opening starts.
  const shown = await loadSelectedThreadTurnsWithScroll(scrollBehavior).then(() => true, (error) => {
    showTurnListingFailure(thread, error);
    return false;
  });
  // The rest of the opening waits for the turns' paint (and the rest of the window's, a frame
  // later): its store calls (the remembered selection is a file rewrite) and the work on their
  // answers would otherwise come before it.
  await afterNextPaint(2);
  // A thread opened meanwhile does all of this for itself.
  if (STATE.selectedThread !== thread) return;
  const side = traceStart();
  guarded("loading memory suggestions", () => loadSuggestionState(thread.id))();
  guarded("showing memory", () => renderMemoryPanel())();
  const remembered = savePreference(LAST_THREAD_KEY_PREFIX + STATE.activeService, thread.id);
  const baseline = loadSessionBaseline(thread);
  traceEnd("open:side work started", side);
  if (!shown) return;
  await Promise.all([remembered, baseline]);
  if (STATE.selectedThread !== thread) return;
  if (thread.service === "claude" && isRealProviderThreadId(thread)) {
    // The sync runs in the Claude page this navigation brings: it is asked for once the
    // navigation has started.
    await invokeQuietly("open_claude_conversation", { remoteThreadId: thread.remote_thread_id });
    if (STATE.selectedThread !== thread) return;
  }
  if (thread.origin_kind === "remote_available") syncUnsyncedThread(thread);
  else if (autoSync) signal("sync-on-open", thread, { reason: "select", force: true });
}

// "bottom" shows the newest turn; "preserve" puts the reader back where they were.
function placeTranscript(scrollBehavior, offset) {
  const scroll = elements.threadScroll;
  if (!scroll) return;
  restoreScrollTop(scrollBehavior === "preserve" ? offset : scroll.scrollHeight);
}

// The turns a load reads: the newest page for "bottom"; for "preserve" the window as it was
// (it follows the newest turn when it did), plus the turns a live suggestion scan will read.
async function readOpenedTurns(thread, preserve) {
  if (!preserve) {
    const page = await readTurnPage(thread.id, { limit: OPENING_TURN_READ });
    if (STATE.selectedThread !== thread) return false;
    adoptTurnPage(page);
    return true;
  }
  const start = STATE.visibleStartIndex;
  const end = STATE.visibleEndIndex;
  const size = Math.max(OPENING_TURN_READ, windowEnd() - start);
  const page = await readTurnPage(thread.id, { start, limit: size });
  if (STATE.selectedThread !== thread) return false;
  adoptTurnPage(page);
  const total = STATE.currentTurns.length;
  const from = Math.max(0, Math.min(start, total - 1));
  return readTurnRange(from, end === null ? total : Math.min(end, total));
}

// Rejects with the error of the turn listing; the caller decides what the transcript shows.
export async function loadSelectedThreadTurnsWithScroll(scrollBehavior = "bottom") {
  const thread = STATE.selectedThread;
  if (!thread) return;
  const preserve = scrollBehavior === "preserve";
  const offset = elements.threadScroll ? elements.threadScroll.scrollTop : 0;
  const start = STATE.visibleStartIndex;
  const end = STATE.visibleEndIndex;
  const previousTurns = STATE.currentTurns;
  const previousTotal = STATE.storedTurnTotal;

  if (thread.origin_kind === "remote_available") {
    setTurns([placeholderTurn(thread, REMOTE_PLACEHOLDER_PREFIX,
      `This ${formatServiceName(STATE.activeService)} thread is available through your logged-in session. Orvanel will sync it automatically before you continue.`)], 0);
    setTurnWindow(0, null);
    renderVisibleTurns({ preserveScroll: preserve });
    if (preserve) placeTranscript(scrollBehavior, offset);
    signal("sync-badge");
    return;
  }

  // The failed ids are read beside the turns, not after them: one round trip less to the paint.
  const reading = traceStart();
  const turnsRead = readOpenedTurns(thread, preserve && STATE.currentTurns.length > 0);
  const failedIds = invoke("list_failed_turn_ids", { threadId: thread.id });
  let read;
  try {
    read = await turnsRead;
    traceEnd("open:turn page round trip", reading);
  } catch (error) {
    failedIds.catch(() => {});
    if (STATE.selectedThread === thread) {
      setTurns(previousTurns, previousTotal);
    }
    throw error;
  }
  const failedWait = traceStart();
  try {
    const failed = await failedIds;
    traceEnd("open:failed ids (after the page)", failedWait);
    if (Array.isArray(failed)) for (const id of failed) markTurnFailed(String(id));
  } catch (error) {
    console.warn("[Orvanel] list_failed_turn_ids failed:", error);
  }
  if (!read || STATE.selectedThread !== thread) return;
  // New turns a live suggestion scan reads (it starts where the last scan of this thread ended).
  const scanned = STATE.suggestScanCursor ? STATE.suggestScanCursor[thread.id] : undefined;
  if (scanned !== undefined && scanned < STATE.currentTurns.length) {
    if (!(await readTurnRange(scanned, STATE.currentTurns.length)) || STATE.selectedThread !== thread) return;
  }

  if (thread.origin_kind === "imported" && STATE.currentTurns.length === 0) {
    setTurns([placeholderTurn(thread, IMPORT_PLACEHOLDER_PREFIX,
      "This thread is marked imported, but no message turns are stored locally yet. Re-import it from the provider to complete the local copy.")]);
    setHidden(elements.headerImportThread, false);
    setHidden(elements.headerOpenProvider, true);
    setHint("Complete the import before continuing this thread locally.");
    setComposerEnabled(false);
  }

  const length = STATE.currentTurns.length;
  const last = length - 1;
  const windowStart = preserve ? Math.max(0, Math.min(start, last)) : Math.max(0, length - INITIAL_TURN_COUNT);
  // A shown page paints the newest screen of an opened thread first, the rest of its window
  // right after.
  const firstScreen = !preserve && document.visibilityState === "visible"
    ? firstScreenStart(windowStart, length) : windowStart;
  setTurnWindow(firstScreen, preserve && end !== null && end < length ? end : null);
  traced("open:render window", () => renderVisibleTurns({ preserveScroll: preserve }));
  traced("open:scroll to place (layout)", () => placeTranscript(scrollBehavior, offset));
  if (firstScreen > windowStart) extendTurnWindowUpAfterPaint(windowStart);
  traced("open:sync badge", () => signal("sync-badge"));
  traced("open:jump buttons", () => updateJumpControls());
  traced("open:suggestion scan", () => maybeLiveScanNewTurns());
  // A failed message of a thread with no provider conversation cannot be retried, and one this
  // page stopped is no failure to retry: once the store lists it failed (the provider never had
  // it), it goes back to the composer instead.
  if (STATE.failedTurnIds.size > 0) {
    signal("take-back-unsent", thread, STATE.currentTurns.slice());
  }
}

export function loadSelectedThreadTurns() {
  return loadSelectedThreadTurnsWithScroll("bottom");
}

// Opens a thread again from the store where a change to it shows (a send, a sync, a rename),
// keeping the transcript where the user reads. `reloadList`: the sidebar's list is read first;
// `onlyIfOpen`: a thread no longer open stays closed (opening it later loads it). True when it
// was opened.
export async function reopenKeepingScroll(threadId, { reloadList = false, onlyIfOpen = false } = {}) {
  if (reloadList) await loadThreads();
  if (onlyIfOpen && openThreadId() !== threadId) return false;
  await selectThreadById(threadId, { autoSync: false, scrollBehavior: "preserve", reload: true });
  return true;
}

answerSignal("open-thread", (threadId, options) => selectThreadById(threadId, options));
