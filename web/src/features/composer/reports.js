// What the workspace does with the native side's reports of a send: progress words, streamed
// reply text, the grace period of a reported failure, and the imports that confirm a saved
// reply. Reports are matched to the send by thread and attempt id, so an older attempt's
// reports never change a newer send.
import { attempt, invoke } from "../../core/bridge.js";
import { STATE, activeProviderLabel } from "../../core/state.js";
import { errorText, isProviderBackedThread } from "../../core/text.js";
import { loadThreads } from "../threads/list.js";
import { selectThreadById } from "../threads/selection.js";
import { renderVisibleTurns, upsertStreamedProviderTurn } from "../transcript/render.js";
import { maybeTriggerWorkspaceAssignment } from "../transitions/transitions.js";
import { transitionStashDelivered } from "../transitions/stash.js";
import { refreshProviderBackedThread } from "../sync/provider.js";
import { setComposerSending, setHint } from "./composer.js";
import {
  openThreadId, recordBridgeDiagnostic, recordBridgeTiming, renderPendingAssistantIfNeeded,
  setBridgeHealth, setProviderStatus, stringOrEmpty,
} from "./status.js";

export const FAILURE_GRACE_MS = 30000;
export const CONFIRMATION_DELAYS_MS = [8000, 20000, 45000];
const FINAL_TURNS_KEPT_MAX = 30;
const FINAL_TURNS_KEPT_AFTER_CUT = 20;
const SCHEDULED_ATTEMPTS_KEPT = 50;

// Words that say the provider has taken the send up (stalled_after_accept comes only after an
// acceptance).
const TAKEN_UP_WORDS = new Set(["accepted", "streaming", "stream_final", "done", "stalled_after_accept"]);

const REPLY_SAVED = "Reply saved locally.";
const STILL_CHECKING = "Still checking ChatGPT for the reply...";

// Attempts whose confirmation imports were scheduled: once per attempt, even after a silent
// import has ended them.
const confirmationsScheduled = new Set();

function showReplySaved(text = REPLY_SAVED) {
  setHint(text);
  setProviderStatus("connected", text);
}

function reselectKeepingScroll(threadId) {
  return selectThreadById(threadId, { autoSync: false, scrollBehavior: "preserve" });
}

function markSendTurnFailed(turnId) {
  if (!turnId) return;
  STATE.failedTurnIds.add(turnId);
  renderVisibleTurns({ preserveScroll: true });
}

// The rule every report passes first: the open thread, and the send's own attempt.
function reportConcernsSend(payload) {
  const threadId = stringOrEmpty(payload && payload.thread_id);
  if (threadId === "" || threadId !== openThreadId()) return false;
  const attemptId = stringOrEmpty(payload.attempt_id);
  const record = STATE.providerBridge;
  if (attemptId !== "" && record && record.attemptId && record.attemptId !== attemptId) return false;
  if (attemptId !== "" && record && !record.attemptId) record.attemptId = attemptId;
  return true;
}

export async function hasAssistantTurnAfter(threadId, previousTurnCount) {
  let turns;
  try {
    turns = await invoke("list_turns_for_thread", { threadId });
  } catch (_) {
    return false;
  }
  if (!Array.isArray(turns) || turns.length <= previousTurnCount) return false;
  return turns.slice(previousTurnCount).some((turn) => turn && turn.role === "assistant");
}

function sendRecentlyCompleted(threadId) {
  const completedAt = STATE.lastProviderSendCompletedByThread.get(threadId);
  return Number.isFinite(completedAt) && Date.now() - completedAt < FAILURE_GRACE_MS;
}

async function runConfirmation(threadId, attemptId) {
  if (openThreadId() !== threadId) return;
  const pending = STATE.pendingSendConfirmations.get(attemptId);
  if (!pending || pending.threadId !== threadId) return;
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === threadId) || STATE.selectedThread;
  if (!isProviderBackedThread(thread)) return;
  let started = false;
  let reason = "";
  try {
    started = await refreshProviderBackedThread(thread, { force: true, silent: true, minIntervalMs: 0 });
  } catch (error) {
    reason = errorText(error);
  }
  if (started !== true) {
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
  setHint(text);
  setProviderStatus("loading", text);
  const threadId = record ? record.threadId : openThreadId();
  const previousTurnCount = record ? record.turnCountBeforeSend : STATE.currentTurns.length;
  const ours = () => STATE.providerSendInFlight && STATE.providerBridge === record && openThreadId() === threadId;
  STATE.providerBridgeFailureNoticeTimer = setTimeout(() => {
    STATE.providerBridgeFailureNoticeTimer = null;
    if (!ours()) return;
    attempt(async () => {
      const replied = await hasAssistantTurnAfter(threadId, previousTurnCount);
      if (!ours()) return;
      if (replied) {
        transitionStashDelivered(record);
        setComposerSending(false);
        showReplySaved();
        await loadThreads();
        await reselectKeepingScroll(threadId);
        setHint(REPLY_SAVED);
        return;
      }
      recordBridgeDiagnostic(payload, "kept provider bridge failure in recovery mode after grace period");
      if (accepted) {
        setHint(STILL_CHECKING);
        if (record) STATE.providerBridgeStatus = "recovering";
        setBridgeHealth("recovering", STILL_CHECKING);
        renderPendingAssistantIfNeeded();
        return;
      }
      const message = stringOrEmpty(payload && payload.message) || "ChatGPT did not confirm this send. Edit or retry when ready.";
      setComposerSending(false);
      setHint(message);
      setProviderStatus("error", message);
      markSendTurnFailed(record && record.localUserTurnId);
    }).catch((error) => console.warn("[Orvanel] the failure grace check failed:", error));
  }, FAILURE_GRACE_MS);
}

async function handleStalledBeforeAccept(payload, record) {
  recordBridgeDiagnostic(payload, "provider bridge reached the acceptance deadline");
  if (record && await hasAssistantTurnAfter(record.threadId, record.turnCountBeforeSend)) {
    if (STATE.providerBridge !== record) return;
    transitionStashDelivered(record);
    setComposerSending(false);
    showReplySaved();
    return;
  }
  if (record && STATE.providerBridge !== record) return;
  const message = stringOrEmpty(payload.message) ||
    "The provider did not confirm this send. Your message is safe locally and can be retried.";
  setComposerSending(false);
  setHint(message);
  setBridgeHealth("stalled_before_accept", message);
  markSendTurnFailed(record && record.localUserTurnId);
}

function handleStalledAfterAccept(payload) {
  recordBridgeDiagnostic(payload, "provider bridge reached the completion deadline");
  const message = stringOrEmpty(payload.message) ||
    "The provider accepted this message, but the completed reply could not be confirmed.";
  setComposerSending(false);
  setHint(message);
  setBridgeHealth("stalled_after_accept", message);
}

// True when the failure was handled here (a saved reply, or the grace period).
async function handleReportedFailure(payload, threadId, record) {
  recordBridgeDiagnostic(payload, "provider bridge failure event");
  const saved = sendRecentlyCompleted(threadId) ||
    (record && await hasAssistantTurnAfter(threadId, record.turnCountBeforeSend));
  if (record && STATE.providerBridge !== record) return true;
  if (saved) {
    transitionStashDelivered(record);
    setComposerSending(false);
    showReplySaved();
    return true;
  }
  if (STATE.providerSendInFlight) {
    deferProviderFailureNotice(payload);
    return true;
  }
  return false;
}

async function handleDone(payload, threadId, record) {
  setComposerSending(false);
  STATE.lastProviderSendCompletedByThread.set(threadId, Date.now());
  const attemptId = stringOrEmpty(payload.attempt_id) || (record && record.attemptId) || "";
  const finalArrived = attemptId !== "" && STATE.lastFinalBridgeTurnByAttempt.has(attemptId);
  await loadThreads();
  attempt(() => maybeTriggerWorkspaceAssignment(threadId))
    .catch((error) => console.warn("[Orvanel] workspace assignment failed — will retry on next done event", error));
  if (finalArrived && openThreadId() === threadId) {
    showReplySaved(stringOrEmpty(payload.message) || REPLY_SAVED);
    return;
  }
  await reselectKeepingScroll(threadId);
}

export async function handleProviderBridgeStatus(payload) {
  if (!payload || typeof payload !== "object" || !reportConcernsSend(payload)) return;
  const threadId = payload.thread_id;
  const word = stringOrEmpty(payload.status);
  const record = STATE.providerBridge;
  if (word === "timing") {
    recordBridgeTiming(payload, "provider webview timing");
    return;
  }
  if (TAKEN_UP_WORDS.has(word)) transitionStashDelivered(record);
  if (word === "stalled_before_accept") {
    await handleStalledBeforeAccept(payload, record);
    return;
  }
  if (word === "stalled_after_accept") {
    handleStalledAfterAccept(payload);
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
  if (stringOrEmpty(payload.message) !== "") setHint(payload.message);
  setBridgeHealth(word, payload.message);
  if (word === "streaming") return;
  if (word === "stream_final") {
    STATE.lastProviderSendCompletedByThread.set(threadId, Date.now());
    schedulePostSendConfirmation(threadId, stringOrEmpty(payload.attempt_id) || (record && record.attemptId) || "");
    setComposerSending(false);
    setHint("Reply received. Confirming ChatGPT sync...");
    return;
  }
  if (word === "done") {
    await handleDone(payload, threadId, record);
    return;
  }
  if (word === "failed" || word === "needs_login") {
    recordBridgeDiagnostic(payload, "visible provider bridge failure");
    if (word === "failed" && record && record.accepted) {
      setHint(STILL_CHECKING);
      STATE.providerBridgeStatus = "recovering";
      setBridgeHealth("recovering", STILL_CHECKING);
      renderPendingAssistantIfNeeded();
      return;
    }
    setComposerSending(false);
  }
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
  if (!payload || typeof payload !== "object" || !reportConcernsSend(payload)) return;
  const record = STATE.providerBridge;
  const attemptId = stringOrEmpty(payload.attempt_id);
  const isFinal = payload.is_final === true;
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
    schedulePostSendConfirmation(payload.thread_id, attemptId);
  }
  if (payload.turn && typeof payload.turn === "object") {
    upsertStreamedProviderTurn(payload.turn, isFinal, attemptId || null);
  }
}
