// How a send ends when it is stopped: as a stop, never as a failure (no Retry, no error from its
// later deadlines), with the status line saying so and the thread synced for whatever partial
// reply the provider kept. Also the message of a failed send that cannot be retried, which goes
// back into the composer.
import { elements } from "../../core/elements.js";
import { resizeComposerInput } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { openThreadId, setProviderStatus, setThreadHint } from "../../core/status.js";
import { formatServiceName, isBlank, isProviderBackedThread } from "../../core/text.js";
import { setComposerSending } from "./lock.js";
import { schedulePostSendConfirmation } from "./confirmations.js";

const STOPPED_SENDS_KEPT = 50;

claimState({
  // Sends stopped in this page: attempt id to {threadId, turnId}.
  stoppedSends: new Map(),
  // Messages of failed sends that had no provider conversation to retry in, by thread id.
  returnedTextByThread: new Map(),
});

export function isStoppedAttempt(attemptId) {
  return typeof attemptId === "string" && attemptId !== "" && STATE.stoppedSends.has(attemptId);
}

export function isStoppedTurn(turnId) {
  for (const stopped of STATE.stoppedSends.values()) if (stopped.turnId === turnId) return true;
  return false;
}

function noteStoppedSend(record) {
  if (!record || !record.attemptId) return;
  STATE.stoppedSends.set(record.attemptId, { threadId: record.threadId, turnId: record.localUserTurnId || null });
  if (STATE.stoppedSends.size > STOPPED_SENDS_KEPT) {
    STATE.stoppedSends.delete(STATE.stoppedSends.keys().next().value);
  }
}

function threadOf(threadId) {
  return STATE.threads.find((thread) => thread && thread.id === threadId) ||
    (STATE.selectedThread && STATE.selectedThread.id === threadId ? STATE.selectedThread : null);
}

// Ends a send as stopped. Before its message went out the typed text comes back into the
// composer; after, the thread is synced a few times for the partial reply the provider kept.
// `wentOut`: the Stop's own answer that the provider had the message.
export function endSendAsStopped(record, { wentOut = false } = {}) {
  noteStoppedSend(record);
  const accepted = Boolean(record && record.accepted) || wentOut === true;
  const threadId = record ? record.threadId : openThreadId();
  const here = openThreadId() === threadId;
  const input = elements.composerInput;
  const provider = formatServiceName(record && record.service);
  if (!accepted) {
    if (here && input && record && typeof record.typedText === "string") {
      input.value = record.typedText;
      resizeComposerInput();
    }
    setThreadHint(threadId, `Send stopped before ${provider} accepted it. Edit and send when ready.`);
  } else {
    setThreadHint(threadId, `Generation stopped. Sync the thread if ${provider} saved a partial reply.`);
  }
  setComposerSending(false);
  setProviderStatus("connected", accepted
    ? `Generation stopped in ${provider}.`
    : `Send stopped before ${provider} accepted it.`);
  if (record && isProviderBackedThread(threadOf(threadId))) schedulePostSendConfirmation(threadId, record.attemptId);
  if (here && input) input.focus();
}

// The open thread's message that came back from a failed send, into an empty composer only.
export function applyReturnedText() {
  const threadId = openThreadId();
  const text = STATE.returnedTextByThread.get(threadId);
  const input = elements.composerInput;
  if (text === undefined || !input || input.value !== "") return false;
  STATE.returnedTextByThread.delete(threadId);
  input.value = text;
  resizeComposerInput();
  return true;
}

// A failed send of a thread with no provider conversation cannot be retried (there is nothing to
// check the message against): its text goes back into the composer. True when it did.
export function returnFailedText(record) {
  if (!record || isBlank(record.typedText)) return false;
  const thread = threadOf(record.threadId);
  if (!thread || isProviderBackedThread(thread)) return false;
  STATE.returnedTextByThread.set(record.threadId, record.typedText);
  applyReturnedText();
  return true;
}

answerSignal("stopped-turn", (turnId) => isStoppedTurn(turnId));
answerSignal("return-text", () => applyReturnedText());
