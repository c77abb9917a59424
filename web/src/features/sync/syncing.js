// One sync of a provider-backed thread: the guards that refuse it, the import it asks for, its
// slow notice and time-out, the back-off after a poor outcome, and the health badge that reports
// the last outcome. The outcome itself arrives as an event (outcomes.js); the wait for it, a
// read, is in core/sync-outcome.js.
import { PROVIDER_SYNC_SLOW_NOTICE_MS, PROVIDER_SYNC_TIMEOUT_MS } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { setHidden } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { SYNC_ASKS_KEPT } from "../../core/sync-outcome.js";
import { setProviderStatus } from "../../core/status.js";
import { errorText, formatServiceName, isProviderBackedThread, stringOrEmpty } from "../../core/text.js";
import { loadSelectedThreadTurnsWithScroll, releaseSyncLock } from "../threads/selection.js";
import { isSendBeingPrepared } from "../composer/send.js";

export const SYNC_BACKOFF_MS = 300000;
export const SYNC_MIN_INTERVAL_MS = 60000;
export const SYNC_ON_OPEN_DELAY_MS = 120;

const TIMED_OUT_MESSAGE = "Provider sync timed out; kept the existing local cache.";
// The outcomes whose thread syncs again at once, by the reason code the native side sends: an
// accepted import, a repaired reply, a larger local copy kept. Any other outcome, a reason
// not known here included, holds the thread back; a status's words never steer it.
const SYNCS_ON_REASONS = new Set([
  "accepted", "accepted_contains_latest_marker", "repaired_partial_bridge_tail", "preserved_larger_cache",
]);

claimState({
  silentRefreshThreadIds: new Set(),
  syncTimeoutsByThread: new Map(),
  syncSlowNoticeTimeoutsByThread: new Map(),
  syncDiagnosticsByThread: new Map(),
  syncBackoffUntilByThread: new Map(),
  lastProviderRefreshByThread: new Map(),
});

// Each sync gets a number, so that a late answer of an earlier sync's command never ends a
// later sync of the same thread.
let syncSerial = 0;
const syncSerialByThread = new Map();

function openThreadIs(threadId) {
  return Boolean(STATE.selectedThread) && STATE.selectedThread.id === threadId;
}

function countOf(value) {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
}

export function setProviderImporting(flag) {
  const button = elements.headerImportThread;
  if (!button) return;
  button.textContent = flag ? "Syncing..." : "Import Thread";
  button.disabled = Boolean(flag);
}

// Turns loaded for the open thread; a lone placeholder turn counts as none.
export function selectedThreadTurnCount() {
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  if (turns.length === 1 && turns[0] && String(turns[0].id).includes("placeholder")) return 0;
  return turns.length;
}

export function recordSyncDiagnostic(payload) {
  const source = payload && typeof payload === "object" ? payload : {};
  const entry = {
    threadId: stringOrEmpty(source.thread_id),
    remoteThreadId: stringOrEmpty(source.remote_thread_id),
    status: stringOrEmpty(source.status) || "unknown",
    accepted: source.accepted === true,
    oldTurnCount: countOf(source.old_turn_count),
    newTurnCount: countOf(source.new_turn_count),
    importSource: stringOrEmpty(source.import_source) || "unknown",
    reason: stringOrEmpty(source.reason),
    message: stringOrEmpty(source.message),
    at: Date.now(),
  };
  if (entry.threadId !== "") STATE.syncDiagnosticsByThread.set(entry.threadId, entry);
  console.log("[Orvanel] sync diagnostic", entry);
  return entry;
}

export function setSyncBackoff(threadId, durationMs = SYNC_BACKOFF_MS) {
  if (threadId) STATE.syncBackoffUntilByThread.set(threadId, Date.now() + durationMs);
}

export function isSyncBackedOff(threadId) {
  const until = STATE.syncBackoffUntilByThread.get(threadId);
  if (until === undefined) return false;
  if (!(Number(until) > Date.now())) {
    STATE.syncBackoffUntilByThread.delete(threadId);
    return false;
  }
  return true;
}

export function shouldBackoffProviderSync(payload) {
  if (!payload || typeof payload !== "object") return false;
  if (payload.accepted !== true) return true;
  return !SYNCS_ON_REASONS.has(stringOrEmpty(payload.reason));
}

export function clearSyncTimeout(threadId) {
  clearTimeout(STATE.syncTimeoutsByThread.get(threadId));
  STATE.syncTimeoutsByThread.delete(threadId);
  clearTimeout(STATE.syncSlowNoticeTimeoutsByThread.get(threadId));
  STATE.syncSlowNoticeTimeoutsByThread.delete(threadId);
}

// Ends the thread's sync, whatever ended it; answers whether it had been started silently.
export function endThreadSync(threadId) {
  const silent = STATE.silentRefreshThreadIds.has(threadId);
  STATE.refreshingThreadIds.delete(threadId);
  STATE.silentRefreshThreadIds.delete(threadId);
  syncSerialByThread.delete(threadId);
  clearSyncTimeout(threadId);
  releaseSyncLock(threadId);
  return silent;
}

function reloadOpenThreadQuietly(threadId) {
  if (!openThreadIs(threadId)) return;
  loadSelectedThreadTurnsWithScroll("preserve")
    .catch((error) => console.warn("[Orvanel] reloading the thread after its sync failed:", error));
}

function handleSyncTimeout(thread, serial) {
  const threadId = thread.id;
  if (!STATE.refreshingThreadIds.has(threadId) || syncSerialByThread.get(threadId) !== serial) return;
  const silent = endThreadSync(threadId);
  const outcome = {
    thread_id: threadId,
    remote_thread_id: stringOrEmpty(thread.remote_thread_id),
    status: "failed",
    accepted: false,
    // The loaded turns are this thread's only when it is the open one.
    old_turn_count: openThreadIs(threadId) ? selectedThreadTurnCount() : 0,
    new_turn_count: 0,
    import_source: "timeout",
    reason: "provider_sync_timeout",
    message: TIMED_OUT_MESSAGE,
  };
  STATE.providerImportOutcomeByThread.set(threadId, outcome);
  recordSyncDiagnostic(outcome);
  setSyncBackoff(threadId);
  if (openThreadIs(threadId)) updateThreadHealthBadge();
  if (silent) return;
  reloadOpenThreadQuietly(threadId);
  setProviderImporting(false);
  setProviderStatus("error", TIMED_OUT_MESSAGE);
}

function startSyncTimers(thread, serial, visible) {
  const threadId = thread.id;
  if (visible) {
    STATE.syncSlowNoticeTimeoutsByThread.set(threadId, setTimeout(() => {
      STATE.syncSlowNoticeTimeoutsByThread.delete(threadId);
      if (!STATE.refreshingThreadIds.has(threadId) || syncSerialByThread.get(threadId) !== serial) return;
      setProviderStatus("loading", `Still syncing this heavy thread from ${formatServiceName(thread.service)}...`);
    }, PROVIDER_SYNC_SLOW_NOTICE_MS));
  }
  STATE.syncTimeoutsByThread.set(threadId, setTimeout(() => {
    STATE.syncTimeoutsByThread.delete(threadId);
    handleSyncTimeout(thread, serial);
  }, PROVIDER_SYNC_TIMEOUT_MS));
}

// Starts one sync; true when the import was asked for, false when a guard refused it or the
// command failed.
export async function refreshProviderBackedThread(thread, options = {}) {
  const { force = false, silent = false, minIntervalMs = SYNC_MIN_INTERVAL_MS } = options || {};
  if (!isProviderBackedThread(thread)) return false;
  // An import navigates the provider page, which would break a send on its way.
  if (STATE.providerSendInFlight || isSendBeingPrepared()) return false;
  const threadId = thread.id;
  if (STATE.refreshingThreadIds.has(threadId)) return false;
  if (!force && isSyncBackedOff(threadId)) return false;
  const lastStart = STATE.lastProviderRefreshByThread.get(threadId);
  if (!force && Number.isFinite(lastStart) && Date.now() - lastStart < Number(minIntervalMs)) return false;

  syncSerial += 1;
  const serial = syncSerial;
  STATE.refreshingThreadIds.add(threadId);
  STATE.providerImportOutcomeByThread.delete(threadId);
  clearSyncTimeout(threadId);
  syncSerialByThread.set(threadId, serial);
  if (silent) STATE.silentRefreshThreadIds.add(threadId);
  else STATE.silentRefreshThreadIds.delete(threadId);
  STATE.lastProviderRefreshByThread.set(threadId, Date.now());

  if (!silent) {
    setProviderImporting(true);
    setProviderStatus("loading",
      `Syncing ${stringOrEmpty(thread.title) || "thread"} from ${formatServiceName(thread.service)}...`);
  }
  startSyncTimers(thread, serial, !silent);

  try {
    await invoke("import_provider_thread", {
      service: thread.service,
      remoteThreadId: thread.remote_thread_id,
      forceReload: Boolean(force),
    });
    return true;
  } catch (error) {
    // A time-out or an outcome may have ended this sync meanwhile; theirs is the word that counts.
    if (syncSerialByThread.get(threadId) !== serial) return false;
    const wasSilent = endThreadSync(threadId);
    const message = errorText(error);
    STATE.providerImportOutcomeByThread.set(threadId, { status: "failed", accepted: false, message });
    if (!wasSilent) {
      setProviderImporting(false);
      setProviderStatus("error", message);
      reloadOpenThreadQuietly(threadId);
    }
    return false;
  }
}

// The sync asked for when a thread opens: a moment later, and only for the thread still open.
export function maybeSyncProviderThread(thread, options = {}) {
  const { reason = "select", force = false } = options || {};
  if (!isProviderBackedThread(thread)) return;
  if (!force && isSyncBackedOff(thread.id)) return;
  const silent = reason === "select" || reason === "background";
  setTimeout(() => {
    if (!openThreadIs(thread.id)) return;
    refreshProviderBackedThread(thread, { force, silent, minIntervalMs: SYNC_MIN_INTERVAL_MS })
      .catch((error) => console.warn("[Orvanel] the provider sync did not start:", error));
  }, SYNC_ON_OPEN_DELAY_MS);
}

export function updateThreadHealthBadge() {
  const badge = elements.composerThreadState;
  if (!badge) return;
  const thread = STATE.selectedThread;
  if (!thread) {
    setHidden(badge, true);
    return;
  }
  const diagnostic = STATE.syncDiagnosticsByThread.get(thread.id);
  const count = Math.max(
    selectedThreadTurnCount(),
    diagnostic ? countOf(diagnostic.newTurnCount) : 0,
    diagnostic ? countOf(diagnostic.oldTurnCount) : 0,
  );
  if (count === 0) badge.textContent = "Sync ready";
  else if (diagnostic && diagnostic.accepted === false) badge.textContent = `${count} turns preserved`;
  else badge.textContent = `${count} turns synced`;
  badge.className = `thread-state-badge ${stringOrEmpty(thread.origin_kind) || "imported"}`;
}

// An ask from a feature below: numbered as it comes (core/sync-outcome.js), its start noted once
// known, so the asker reads whether it started instead of the job's answer.
async function answerSyncAsk(thread, options) {
  STATE.syncAsks.made += 1;
  const number = STATE.syncAsks.made;
  let started = false;
  try {
    started = (await refreshProviderBackedThread(thread, options)) === true;
  } finally {
    const asks = STATE.syncAsks.started;
    asks.set(number, started);
    if (asks.size > SYNC_ASKS_KEPT) asks.delete(asks.keys().next().value);
  }
}

answerSignal("sync-thread", (thread, options) => answerSyncAsk(thread, options));
answerSignal("sync-on-open", (thread, options) => maybeSyncProviderThread(thread, options));
answerSignal("sync-badge", () => updateThreadHealthBadge());
