// The composer's lock, as every feature reads it: the send or edit in flight that holds it, whose
// thread that is, and the sends stopped in this page. The composer alone writes these fields;
// the others import the reads, so a read asks nothing of the feature above.
import { STATE, claimState } from "./state.js";
import { openThreadId } from "./status.js";

claimState({
  providerSendInFlight: false,
  // The send in flight: its thread, service, attempt and progress.
  providerBridge: null,
  // The edit of a sent message whose provider road is under way: {threadId, turnId, oldText,
  // submitted}; it holds the composer's lock while no send record does.
  providerEdit: null,
  // Sends stopped in this page: attempt id to {threadId, turnId}; a stop ends the lock as a stop.
  stoppedSends: new Map(),
  // From Enter until the send holds the lock (or gives up): its turn may be shown already, and
  // nothing of it is offered for a change yet.
  sendBeingPrepared: false,
});

// The thread whose send (or edit) holds the composer; null while nothing does or the lock has
// no thread.
export function composerLockThreadId() {
  if (!STATE.providerSendInFlight) return null;
  if (STATE.providerBridge) return STATE.providerBridge.threadId || null;
  return STATE.providerEdit ? STATE.providerEdit.threadId || null : null;
}

// True while a send or edit of another thread than the open one holds the composer: the open
// thread's composer may be written in but neither sends nor stops.
export function lockedByAnotherThread() {
  const owner = composerLockThreadId();
  return owner !== null && owner !== openThreadId();
}

export function isStoppedTurn(turnId) {
  for (const stopped of STATE.stoppedSends.values()) if (stopped.turnId === turnId) return true;
  return false;
}
