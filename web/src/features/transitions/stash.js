// The context files a session transition leaves for the thread's next send. After the reset the
// thread points at no provider conversation, so the send that carries the files starts a fresh
// one; until the provider has taken that send up, the files ride on its send record, and a send
// that ends short of that gives them back, or the fresh conversation would start without them.
import { invokeQuietly } from "../../core/bridge.js";
import { STATE, claimState } from "../../core/state.js";

claimState({
  // The stash was given back by a send that ended early, which also turned the page flag off.
  pendingTransitionRestored: false,
});

const GIVEN_BACK_LINE = "[sendMessage] send failed — transition attachments restored for retry";

// The stash, taken for this send; null when it holds no attachments. A stash made for another
// thread waits for that thread's next send.
export function takeTransitionStash(threadId) {
  const attachments = STATE.pendingTransitionAttachments;
  if (!Array.isArray(attachments) || attachments.length === 0) return null;
  const owner = STATE.pendingTransitionThreadId;
  if (owner && owner !== threadId) return null;
  const stash = {
    attachments, planUpdate: Boolean(STATE.pendingTransitionPlanUpdate), owner,
    restored: Boolean(STATE.pendingTransitionRestored),
  };
  STATE.pendingTransitionAttachments = null;
  STATE.pendingTransitionPlanUpdate = false;
  STATE.pendingTransitionThreadId = null;
  STATE.pendingTransitionRestored = false;
  return stash;
}

// A stash made meanwhile by a newer transition wins over the one given back.
export function restoreTransitionStash(stash) {
  if (Array.isArray(STATE.pendingTransitionAttachments) && STATE.pendingTransitionAttachments.length > 0) return;
  STATE.pendingTransitionAttachments = stash.attachments;
  STATE.pendingTransitionPlanUpdate = stash.planUpdate;
  STATE.pendingTransitionThreadId = stash.owner;
  STATE.pendingTransitionRestored = true;
}

// The provider has the send (it accepted it, a reply arrived or was stored): the files are in the
// new conversation, and the stash is done with.
export function transitionStashDelivered(record) {
  if (record && record.transitionStash) record.transitionStash = null;
}

// Run as a send record ends; a record that still holds its stash was never taken up. Once only
// per record. True when the stash went back to the thread.
export function giveBackTransitionStash(record) {
  const stash = record && record.transitionStash;
  if (!stash) return false;
  record.transitionStash = null;
  invokeQuietly("set_session_transition_active", { active: false });
  restoreTransitionStash(stash);
  invokeQuietly("debug_log", { message: GIVEN_BACK_LINE });
  return true;
}
