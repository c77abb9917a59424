// What the workspace does with the native side's reports of a send: progress words, streamed
// reply text, the grace period of a reported failure, and the imports that confirm a saved
// reply. Reports are matched to the send by thread and attempt id, so an older attempt's
// reports never change a newer send; a send's reports reach it whichever thread is open, and
// only what is shown (hints, the transcript) waits for its thread to be open.
import { attempt } from "../../core/bridge.js";
import { composerLockThreadId } from "../../core/composer-lock.js";
import { elements } from "../../core/elements.js";
import { STATE, activeProviderLabel, claimState } from "../../core/state.js";
import { refusedSendNotice, unreachableSendNotice } from "../../core/reachability.js";
import { openThreadId, setBridgeHealth, setProviderStatus, setThreadHint } from "../../core/status.js";
import { stringOrEmpty } from "../../core/text.js";
import { loadThreads } from "../threads/rows.js";
import { reopenKeepingScroll } from "../threads/selection.js";
import { markTurnFailed, renderVisibleTurns, upsertStreamedProviderTurn } from "../transcript/render.js";
import { renderPendingAssistantIfNeeded } from "../transcript/pending.js";
import { readTurnsAfter } from "../transcript/pages.js";
import { maybeTriggerWorkspaceAssignment } from "../transitions/transitions.js";
import { transitionStashDelivered } from "../transitions/stash.js";
import { recordBridgeDiagnostic, recordBridgeTiming } from "./diagnostics.js";
import { setComposerSending } from "./lock.js";
import { schedulePostSendConfirmation } from "./confirmations.js";
import { endSendAsStopped, isStoppedAttempt, returnFailedText } from "./stops.js";

export const FAILURE_GRACE_MS = 30000;
const FINAL_TURNS_KEPT_MAX = 30;
const FINAL_TURNS_KEPT_AFTER_CUT = 20;

// Words that say the provider has taken the send up (stalled_after_accept comes only after an
// acceptance).
const TAKEN_UP_WORDS = new Set(["accepted", "streaming", "stream_final", "done", "stalled_after_accept"]);

const REPLY_SAVED = "Reply saved locally.";
const stillChecking = () => `Still checking ${activeProviderLabel()} for the reply...`;
const FINISHED_ATTEMPTS_KEPT = 50;
claimState({
  lastFinalBridgeTurnByAttempt: new Map(),
  lastProviderSendCompletedByThread: new Map(),
});

const MESSAGE_GIVEN_BACK =
  "This chat has no provider conversation to retry in yet, so your message is back in the composer.";

// Attempts whose reply was finished (stored, or reported final): a partial that comes later
// would show a second, transient reply beside the stored one.
const finishedAttempts = new Set();

function noteFinishedAttempt(attemptId) {
  if (!attemptId) return;
  finishedAttempts.add(attemptId);
  if (finishedAttempts.size > FINISHED_ATTEMPTS_KEPT) finishedAttempts.delete(finishedAttempts.values().next().value);
}

function showReplySaved(threadId, text = REPLY_SAVED) {
  setThreadHint(threadId, text);
  setProviderStatus("connected", text);
}

// A failed send's turn offers Retry; a thread without a provider conversation cannot retry, so
// its turn is taken back and its message goes back into the composer instead (a turn the native
// side keeps, one that may have reached the provider, stays marked failed).
export async function markSendTurnFailed(record) {
  const turnId = record && record.localUserTurnId;
  if (!turnId || isStoppedAttempt(record.attemptId)) return;
  const returned = await returnFailedText(record);
  if (!returned) markTurnFailed(turnId);
  // Offline, one message says what happened and what to do, whatever the report said.
  const offline = unreachableSendNotice(record.service, { textReturned: returned });
  if (offline) {
    setThreadHint(record.threadId, offline);
    setProviderStatus("error", offline);
  } else if (returned && openThreadId() === record.threadId && elements.composerHint) {
    setThreadHint(record.threadId, `${elements.composerHint.textContent} ${MESSAGE_GIVEN_BACK}`.trim());
  }
  renderVisibleTurns({ preserveScroll: true });
  // The view follows the user's own message to its end: the failed bubble and its Retry show.
  if (!returned && openThreadId() === record.threadId) revealTurn(turnId);
}

function revealTurn(turnId) {
  const shown = Array.from(document.querySelectorAll("#turn-list [data-turn-id]"))
    .find((el) => el.getAttribute("data-turn-id") === turnId);
  if (shown && typeof shown.scrollIntoView === "function") shown.scrollIntoView({ block: "nearest" });
}

// Ends the lock a report is about: its own send's, or, for a report without a send record, a
// lock that no send of another thread holds.
function endLockOf(record, threadId) {
  if (record) {
    if (STATE.providerBridge !== record) return false;
  } else {
    if (STATE.providerBridge) return false;
    const owner = composerLockThreadId();
    if (owner !== null && owner !== threadId) return false;
  }
  setComposerSending(false);
  return true;
}

// The rule every report passes first: the thread of the send in flight with its own attempt,
// else the open thread (reports of a send that ended, or of an edit). Answers the send record
// the report belongs to (null when none), or undefined when the report is not this page's.
function sendOfReport(payload) {
  const threadId = stringOrEmpty(payload && payload.thread_id);
  if (threadId === "") return undefined;
  const attemptId = stringOrEmpty(payload.attempt_id);
  const record = STATE.providerBridge;
  if (record && record.threadId === threadId) {
    if (attemptId !== "" && record.attemptId && record.attemptId !== attemptId) return undefined;
    if (attemptId !== "" && !record.attemptId) record.attemptId = attemptId;
    return record;
  }
  if (threadId !== openThreadId()) return undefined;
  return null;
}

export async function hasAssistantTurnAfter(threadId, previousTurnCount) {
  const newer = await readTurnsAfter(threadId, previousTurnCount);
  return Array.isArray(newer) && newer.some((turn) => turn && turn.role === "assistant");
}

function sendRecentlyCompleted(threadId) {
  const completedAt = STATE.lastProviderSendCompletedByThread.get(threadId);
  return Number.isFinite(completedAt) && Date.now() - completedAt < FAILURE_GRACE_MS;
}

// A failure reported while the send runs may be the page losing track of a reply that is being
// saved: the send stays up for a while before the failure is shown.
export function deferProviderFailureNotice(payload) {
  recordBridgeDiagnostic(payload, "deferred visible failure while checking for reply");
  clearTimeout(STATE.providerBridgeFailureNoticeTimer);
  const record = STATE.providerBridge;
  const accepted = Boolean(record && record.accepted);
  const provider = activeProviderLabel();
  if (record) STATE.providerBridgeStatus = accepted ? "accepted" : "sent";
  renderPendingAssistantIfNeeded();
  const text = accepted
    ? `${provider} accepted the prompt. Still checking for the reply...`
    : `Still checking whether ${provider} accepted the prompt...`;
  setThreadHint(record && record.threadId, text);
  setProviderStatus("loading", text);
  const threadId = record ? record.threadId : openThreadId();
  const previousTurnCount = record ? record.turnCountBeforeSend : STATE.currentTurns.length;
  const ours = () => STATE.providerSendInFlight && STATE.providerBridge === record &&
    (record !== null || openThreadId() === threadId);
  STATE.providerBridgeFailureNoticeTimer = setTimeout(() => {
    STATE.providerBridgeFailureNoticeTimer = null;
    if (!ours()) return;
    attempt(async () => {
      const replied = await hasAssistantTurnAfter(threadId, previousTurnCount);
      if (!ours()) return;
      if (replied) {
        transitionStashDelivered(record);
        setComposerSending(false);
        showReplySaved(threadId);
        // The transcript follows a send only while its thread is open.
        await reopenKeepingScroll(threadId, { reloadList: true, onlyIfOpen: true });
        setThreadHint(threadId, REPLY_SAVED);
        return;
      }
      recordBridgeDiagnostic(payload, "kept provider bridge failure in recovery mode after grace period");
      if (accepted) {
        setThreadHint(threadId, stillChecking());
        if (record) STATE.providerBridgeStatus = "recovering";
        setBridgeHealth("recovering", stillChecking());
        renderPendingAssistantIfNeeded();
        return;
      }
      const message = stringOrEmpty(payload && payload.message) || `${activeProviderLabel()} did not confirm this send. Edit or retry when ready.`;
      setComposerSending(false);
      setThreadHint(threadId, message);
      setProviderStatus("error", message);
      await markSendTurnFailed(record);
    }).catch((error) => console.warn("[Orvanel] the failure grace check failed:", error));
  }, FAILURE_GRACE_MS);
}

async function handleStalledBeforeAccept(payload, threadId, record) {
  recordBridgeDiagnostic(payload, "provider bridge reached the acceptance deadline");
  if (record && await hasAssistantTurnAfter(record.threadId, record.turnCountBeforeSend)) {
    if (STATE.providerBridge !== record) return;
    transitionStashDelivered(record);
    setComposerSending(false);
    showReplySaved(threadId);
    return;
  }
  if (record && STATE.providerBridge !== record) return;
  const message = stringOrEmpty(payload.message) ||
    "The provider did not confirm this send. Your message is safe locally and can be retried.";
  endLockOf(record, threadId);
  setThreadHint(threadId, message);
  setBridgeHealth("stalled_before_accept", message);
  await markSendTurnFailed(record);
}

function handleStalledAfterAccept(payload, threadId, record) {
  recordBridgeDiagnostic(payload, "provider bridge reached the completion deadline");
  const message = stringOrEmpty(payload.message) ||
    "The provider accepted this message, but the completed reply could not be confirmed.";
  endLockOf(record, threadId);
  setThreadHint(threadId, message);
  setBridgeHealth("stalled_after_accept", message);
  // The provider has the message: its reply comes with an import, never with a retry.
  schedulePostSendConfirmation(threadId, stringOrEmpty(payload.attempt_id) || (record && record.attemptId));
}

// True when the failure was handled here (a saved reply, or the grace period).
async function handleReportedFailure(payload, threadId, record) {
  recordBridgeDiagnostic(payload, "provider bridge failure event");
  const saved = sendRecentlyCompleted(threadId) ||
    (record && await hasAssistantTurnAfter(threadId, record.turnCountBeforeSend));
  if (record && STATE.providerBridge !== record) return true;
  if (saved) {
    transitionStashDelivered(record);
    endLockOf(record, threadId);
    showReplySaved(threadId);
    return true;
  }
  const owner = composerLockThreadId();
  if (STATE.providerSendInFlight && (record || (!STATE.providerBridge && (owner === null || owner === threadId)))) {
    deferProviderFailureNotice(payload);
    return true;
  }
  // A send of another thread is not this failure's to hold up or end.
  return STATE.providerSendInFlight;
}

async function handleDone(payload, threadId, record) {
  endLockOf(record, threadId);
  STATE.lastProviderSendCompletedByThread.set(threadId, Date.now());
  const attemptId = stringOrEmpty(payload.attempt_id) || (record && record.attemptId) || "";
  noteFinishedAttempt(attemptId);
  const finalArrived = attemptId !== "" && STATE.lastFinalBridgeTurnByAttempt.has(attemptId);
  await loadThreads();
  attempt(() => maybeTriggerWorkspaceAssignment(threadId))
    .catch((error) => console.warn("[Orvanel] workspace assignment failed — will retry on next done event", error));
  if (finalArrived || openThreadId() !== threadId) {
    showReplySaved(threadId, stringOrEmpty(payload.message) || REPLY_SAVED);
    return;
  }
  await reopenKeepingScroll(threadId, { onlyIfOpen: true });
}

export async function handleProviderBridgeStatus(payload) {
  if (!payload || typeof payload !== "object") return;
  const record = sendOfReport(payload);
  if (record === undefined) return;
  const threadId = payload.thread_id;
  const word = stringOrEmpty(payload.status);
  const attemptId = stringOrEmpty(payload.attempt_id) || (record && record.attemptId) || "";
  // A send the user stopped ends as stopped: its later failures and deadlines are no news.
  if (isStoppedAttempt(attemptId) && word !== "stream_final" && word !== "done") {
    if (word !== "timing") recordBridgeDiagnostic(payload, "report of a stopped send");
    return;
  }
  if (word === "stopped") {
    handleStoppedReport(threadId, record);
    return;
  }
  if (word === "timing") {
    recordBridgeTiming(payload, "provider webview timing");
    return;
  }
  if (TAKEN_UP_WORDS.has(word)) transitionStashDelivered(record);
  if (word === "stalled_before_accept") {
    await handleStalledBeforeAccept(payload, threadId, record);
    return;
  }
  if (word === "stalled_after_accept") {
    handleStalledAfterAccept(payload, threadId, record);
    return;
  }
  if (word === "failed" && await handleReportedFailure(payload, threadId, record)) return;
  if (word === "accepted" && record) {
    record.accepted = true;
    clearTimeout(STATE.providerBridgeWatchdog);
    STATE.providerBridgeWatchdog = null;
  }
  if (record) {
    STATE.providerBridgeStatus = word;
    renderPendingAssistantIfNeeded();
  }
  // The native side's refusal (it names no attempt) of a send to a provider that cannot be
  // reached: the connection stands in the way, not a sign-in.
  const refusedOffline = word === "needs_login" && stringOrEmpty(payload.attempt_id) === "" &&
    refusedSendNotice(stringOrEmpty(payload.service) || (record && record.service));
  const message = refusedOffline || payload.message;
  if (stringOrEmpty(message) !== "") setThreadHint(threadId, message);
  setBridgeHealth(word, message);
  if (word === "streaming") return;
  if (word === "stream_final") {
    STATE.lastProviderSendCompletedByThread.set(threadId, Date.now());
    noteFinishedAttempt(attemptId);
    schedulePostSendConfirmation(threadId, attemptId);
    endLockOf(record, threadId);
    setThreadHint(threadId, `Reply received. Confirming ${activeProviderLabel()} sync...`);
    return;
  }
  if (word === "done") {
    await handleDone(payload, threadId, record);
    return;
  }
  if (word === "failed" || word === "needs_login") {
    recordBridgeDiagnostic(payload, "visible provider bridge failure");
    if (word === "failed" && record && record.accepted) {
      setThreadHint(threadId, stillChecking());
      STATE.providerBridgeStatus = "recovering";
      setBridgeHealth("recovering", stillChecking());
      renderPendingAssistantIfNeeded();
      return;
    }
    endLockOf(record, threadId);
  }
}

// The native side reports a send as stopped (one the page gave up on, or a resumed send it
// refused): it ends as a stop, with no Retry and no later error.
function handleStoppedReport(threadId, record) {
  setBridgeHealth("stopped");
  if (!record || STATE.stoppingProviderSend) return;
  attempt(() => endSendAsStopped(record))
    .catch((error) => console.warn("[Orvanel] ending the stopped send failed:", error));
}

function rememberFinalTurn(attemptId) {
  const finals = STATE.lastFinalBridgeTurnByAttempt;
  finals.set(attemptId, Date.now());
  if (finals.size > FINAL_TURNS_KEPT_MAX) {
    const newest = Array.from(finals.entries()).sort((a, b) => a[1] - b[1]).slice(-FINAL_TURNS_KEPT_AFTER_CUT);
    finals.clear();
    for (const [id, at] of newest) finals.set(id, at);
  }
}

export function handleProviderBridgeTurnStreamed(payload) {
  if (!payload || typeof payload !== "object") return;
  const record = sendOfReport(payload);
  if (record === undefined) return;
  const attemptId = stringOrEmpty(payload.attempt_id);
  const isFinal = payload.is_final === true;
  if (!isFinal && (finishedAttempts.has(attemptId) || isStoppedAttempt(attemptId) ||
      STATE.lastFinalBridgeTurnByAttempt.has(attemptId))) return;
  transitionStashDelivered(record);
  if (record && record.firstStreamRenderedAt == null) {
    record.firstStreamRenderedAt = Date.now();
    recordBridgeTiming({
      thread_id: payload.thread_id,
      attempt_id: attemptId,
      message: `first_orvanel_stream_event +${record.firstStreamRenderedAt - record.startedAt}ms`,
    }, "frontend stream render timing");
  }
  if (isFinal && attemptId !== "") {
    rememberFinalTurn(attemptId);
    noteFinishedAttempt(attemptId);
    schedulePostSendConfirmation(payload.thread_id, attemptId);
  }
  if (payload.turn && typeof payload.turn === "object") {
    upsertStreamedProviderTurn(payload.turn, isFinal, attemptId || null);
  }
}
