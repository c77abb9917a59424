// The imports that confirm a send's saved reply: a few, at set delays after the send ends, each
// only while its thread is open and its confirmation still pending.
import { attempt } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { signal } from "../../core/signals.js";
import { nextSyncAskNumber, syncAskStarted, waitForProviderRefreshResult } from "../../core/sync-outcome.js";
import { STATE, claimState } from "../../core/state.js";
import { openThreadId, setThreadHint } from "../../core/status.js";
import { errorText, formatServiceName, isProviderBackedThread, parseTurnRawJson } from "../../core/text.js";
import { loadSelectedThreadTurnsWithScroll } from "../threads/selection.js";
import { noteStreamedReply } from "../transcript/pages.js";
import { recordBridgeDiagnostic } from "./diagnostics.js";

export const CONFIRMATION_DELAYS_MS = [8000, 20000, 45000];
const SCHEDULED_ATTEMPTS_KEPT = 50;

claimState({
  pendingSendConfirmations: new Map(),
});

// Attempts whose confirmation imports were scheduled: once per attempt, even after a silent
// import has ended them.
const confirmationsScheduled = new Set();

function currentHint() {
  return elements.composerHint ? elements.composerHint.textContent : "";
}

// Whether the open thread's loaded turns hold a reply after the send's own message: null when
// that message is not among them.
function replyStoredFor(attemptId) {
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  const own = turns.findIndex((turn) => turn && turn.role === "user" && parseTurnRawJson(turn)?.attemptId === attemptId);
  if (own < 0) return null;
  return turns.slice(own + 1).some((turn) => turn && turn.role === "assistant");
}

// A confirmation whose sync failed: the transcript is read again from the store, so a partial
// reply the page streamed but nothing stored no longer stands as a reply, and a hint the send
// left ("Syncing the thread for it...") is replaced by what is stored, unless something else
// has spoken since.
async function tellFailedConfirmation(thread, attemptId, hintBefore) {
  if (openThreadId() !== thread.id) return;
  // The partial reply streamed under the attempt's id was kept on screen for the provider's
  // copy; the sync that was to bring it failed, so it no longer stands as a reply.
  noteStreamedReply(attemptId, true);
  await loadSelectedThreadTurnsWithScroll("preserve");
  if (openThreadId() !== thread.id || currentHint() !== hintBefore) return;
  const stored = replyStoredFor(attemptId);
  if (stored === null) return;
  const provider = formatServiceName(thread.service);
  setThreadHint(thread.id, stored
    ? `Reply saved locally. ${provider} could not be synced to confirm it.`
    : `${provider} could not be synced, so no reply is stored for this message. Sync the thread to try again.`);
}

async function runConfirmation(threadId, attemptId) {
  if (openThreadId() !== threadId) return;
  const pending = STATE.pendingSendConfirmations.get(attemptId);
  if (!pending || pending.threadId !== threadId) return;
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === threadId) || STATE.selectedThread;
  if (!isProviderBackedThread(thread)) return;
  let reason = "";
  const hintBefore = currentHint();
  const outcomeBefore = STATE.providerImportOutcomeByThread.get(threadId);
  const ask = nextSyncAskNumber();
  try {
    await signal("sync-thread", thread, { force: true, silent: true, minIntervalMs: 0 });
  } catch (error) {
    reason = errorText(error);
  }
  const started = syncAskStarted(ask);
  if (!started) {
    recordBridgeDiagnostic({ thread_id: threadId, attempt_id: attemptId, message: reason },
      "post-send confirmation refresh failed");
  }
  // A guard that held the sync back (another sync on its way) leaves the outcome as it was; a
  // refused import, a time-out or a failed import records a failed one.
  if (started) await waitForProviderRefreshResult(threadId);
  const outcome = STATE.providerImportOutcomeByThread.get(threadId);
  if (outcome && outcome !== outcomeBefore && outcome.status === "failed") {
    await tellFailedConfirmation(thread, attemptId, hintBefore);
  }
}

export function schedulePostSendConfirmation(threadId, attemptId) {
  if (!threadId || !attemptId || confirmationsScheduled.has(attemptId)) return false;
  confirmationsScheduled.add(attemptId);
  if (confirmationsScheduled.size > SCHEDULED_ATTEMPTS_KEPT) {
    confirmationsScheduled.delete(confirmationsScheduled.values().next().value);
  }
  STATE.pendingSendConfirmations.set(attemptId, { threadId, startedAt: Date.now() });
  const last = CONFIRMATION_DELAYS_MS[CONFIRMATION_DELAYS_MS.length - 1];
  for (const wait of CONFIRMATION_DELAYS_MS) {
    setTimeout(() => {
      attempt(() => runConfirmation(threadId, attemptId))
        .catch((error) => console.warn("[Orvanel] post-send confirmation failed:", error))
        .finally(() => {
          const pending = STATE.pendingSendConfirmations.get(attemptId);
          if (wait === last && pending && pending.threadId === threadId) {
            STATE.pendingSendConfirmations.delete(attemptId);
          }
        });
    }, wait);
  }
  return true;
}

export function dropPendingConfirmations(matches) {
  for (const [attemptId, pending] of Array.from(STATE.pendingSendConfirmations.entries())) {
    if (matches(attemptId, pending)) STATE.pendingSendConfirmations.delete(attemptId);
  }
}
