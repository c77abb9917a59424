// What a sync of a provider-backed thread leaves for others to read: the threads syncing now,
// each one's last outcome, and whether each sync asked for started. The sync feature alone
// writes these fields; a feature that asked for a sync or waits on its outcome reads them here,
// so the read asks nothing of the feature above.
import { PROVIDER_SYNC_TIMEOUT_MS } from "./constants.js";
import { STATE, claimState } from "./state.js";

export const SYNC_OUTCOME_WAIT_MS = PROVIDER_SYNC_TIMEOUT_MS + 5000;
export const SYNC_OUTCOME_POLL_MS = 200;

claimState({
  refreshingThreadIds: new Set(),
  providerImportOutcomeByThread: new Map(),
  // The syncs asked for through the "sync-thread" signal, numbered in the order asked, and
  // whether each started (its import was asked for); the newest few are kept.
  syncAsks: { made: 0, started: new Map() },
});

export const SYNC_ASKS_KEPT = 32;

// The number the next sync asked for takes: read just before sending "sync-thread", whose answer
// numbers the ask at once; once the job's promise has settled, syncAskStarted(number) says
// whether that sync started.
export function nextSyncAskNumber() {
  return STATE.syncAsks.made + 1;
}

export function syncAskStarted(number) {
  return STATE.syncAsks.started.get(number) === true;
}

function pauseOutcomeWait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The thread's sync outcome once there is one; a sync that ended without one, or one that
// outlasts the wait, reads as failed.
export async function waitForProviderRefreshResult(threadId, timeoutMs = SYNC_OUTCOME_WAIT_MS) {
  const startedAt = Date.now();
  for (;;) {
    const outcome = STATE.providerImportOutcomeByThread.get(threadId);
    if (outcome) return outcome;
    if (!STATE.refreshingThreadIds.has(threadId)) {
      return { status: "failed", accepted: false, message: "Orvanel could not verify that the provider refresh completed." };
    }
    if (Date.now() - startedAt >= timeoutMs) {
      return { status: "failed", accepted: false, message: "Provider refresh timed out. Nothing was retried." };
    }
    await pauseOutcomeWait(SYNC_OUTCOME_POLL_MS);
  }
}
