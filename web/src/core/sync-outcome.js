// What a sync of a provider-backed thread leaves for others to read: the threads syncing now and
// each one's last outcome. The sync feature alone writes these fields; a feature that waits on
// a sync's outcome reads it here, so the wait asks nothing of the feature above.
import { PROVIDER_SYNC_TIMEOUT_MS } from "./constants.js";
import { STATE, claimState } from "./state.js";

export const SYNC_OUTCOME_WAIT_MS = PROVIDER_SYNC_TIMEOUT_MS + 5000;
export const SYNC_OUTCOME_POLL_MS = 200;

claimState({
  refreshingThreadIds: new Set(),
  providerImportOutcomeByThread: new Map(),
});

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
