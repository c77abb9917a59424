// The imports that confirm a send's saved reply: a few, at set delays after the send ends, each
// only while its thread is open and its confirmation still pending.
import { attempt } from "../../core/bridge.js";
import { signal } from "../../core/signals.js";
import { nextSyncAskNumber, syncAskStarted } from "../../core/sync-outcome.js";
import { STATE, claimState } from "../../core/state.js";
import { openThreadId } from "../../core/status.js";
import { errorText, isProviderBackedThread } from "../../core/text.js";
import { recordBridgeDiagnostic } from "./diagnostics.js";

export const CONFIRMATION_DELAYS_MS = [8000, 20000, 45000];
const SCHEDULED_ATTEMPTS_KEPT = 50;

claimState({
  pendingSendConfirmations: new Map(),
});

// Attempts whose confirmation imports were scheduled: once per attempt, even after a silent
// import has ended them.
const confirmationsScheduled = new Set();

async function runConfirmation(threadId, attemptId) {
  if (openThreadId() !== threadId) return;
  const pending = STATE.pendingSendConfirmations.get(attemptId);
  if (!pending || pending.threadId !== threadId) return;
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === threadId) || STATE.selectedThread;
  if (!isProviderBackedThread(thread)) return;
  let reason = "";
  const ask = nextSyncAskNumber();
  try {
    await signal("sync-thread", thread, { force: true, silent: true, minIntervalMs: 0 });
  } catch (error) {
    reason = errorText(error);
  }
  if (!syncAskStarted(ask)) {
    recordBridgeDiagnostic({ thread_id: threadId, attempt_id: attemptId, message: reason },
      "post-send confirmation refresh failed");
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
