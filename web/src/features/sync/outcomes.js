// What an import outcome ("provider-import-status") does: it ends its thread's sync, backs a
// poor one off, redraws the thread (once per burst of silent imports), confirms a send whose
// reply it took over, and asks about a changed conversation branch.
import { invoke } from "../../core/bridge.js";
import { STATE, activeProviderLabel, claimState } from "../../core/state.js";
import { openThreadId, setHint, setProviderStatus } from "../../core/status.js";
import { errorText, stringOrEmpty } from "../../core/text.js";
import { showConfirmModal } from "../../overlays/dialogs.js";
import { adoptFreshRecord, loadThreads } from "../threads/rows.js";
import { loadSelectedThreadTurnsWithScroll, reopenKeepingScroll } from "../threads/selection.js";
import { setComposerSending } from "../composer/lock.js";
import { dropPendingConfirmations } from "../composer/confirmations.js";
import { hasAssistantTurnAfter } from "../composer/reports.js";
import { transitionStashDelivered } from "../transitions/stash.js";
import {
  endThreadSync, recordSyncDiagnostic, selectedThreadTurnCount, setProviderImporting,
  setSyncBackoff, shouldBackoffProviderSync, updateThreadHealthBadge,
} from "./syncing.js";

export const SILENT_RELOAD_SETTLE_MS = 400;

claimState({
  branchSwitchPromptShown: new Set(),
});

// One timer for every silent import: a burst of them while a reply settles redraws once.
let settledReloadTimer = null;

function knownThreads() {
  const threads = STATE.threads.slice();
  if (STATE.selectedThread && !threads.includes(STATE.selectedThread)) threads.push(STATE.selectedThread);
  return threads;
}

// The local thread an outcome is about. The failure form names the id that the conversation
// would get as a new thread, which a thread holding it under another id does not have; there,
// and for a payload without a thread id, the thread is the one with that service and
// conversation.
export function importOutcomeThreadId(payload) {
  const named = stringOrEmpty(payload.thread_id);
  const service = stringOrEmpty(payload.service);
  const remote = stringOrEmpty(payload.remote_thread_id);
  if ((named === "" || payload.status === "failed") && service !== "" && remote !== "") {
    const holders = knownThreads().filter((thread) =>
      thread && thread.service === service && thread.remote_thread_id === remote);
    const syncing = holders.find((thread) => STATE.refreshingThreadIds.has(thread.id));
    const holder = syncing || holders.find((thread) => thread.id === named) || holders[0];
    if (holder) return holder.id;
  }
  return named;
}

function anyVisibleSync() {
  for (const id of STATE.refreshingThreadIds) if (!STATE.silentRefreshThreadIds.has(id)) return true;
  return false;
}

function scheduleSettledReload(threadId) {
  clearTimeout(settledReloadTimer);
  settledReloadTimer = setTimeout(() => {
    settledReloadTimer = null;
    if (openThreadId() !== threadId) return;
    // A thread opened before it had turns (a placeholder, the composer locked) is opened again,
    // so that its composer is set up for the imported copy.
    const reload = selectedThreadTurnCount() === 0 && STATE.currentTurns.length === 1
      ? reopenKeepingScroll(threadId)
      : loadSelectedThreadTurnsWithScroll("preserve");
    Promise.resolve(reload)
      .then(() => updateThreadHealthBadge())
      .catch((error) => console.warn("[Orvanel] reloading the thread after an import failed:", error));
  }, SILENT_RELOAD_SETTLE_MS);
}

async function confirmSendOfThread(threadId) {
  const record = STATE.providerBridge;
  if (record && record.threadId === threadId) {
    // An import that holds no reply after this send's message confirmed an earlier send of the
    // thread (its confirmation import came late): this one runs on.
    if (!(await hasAssistantTurnAfter(threadId, record.turnCountBeforeSend))) return;
    if (STATE.providerBridge !== record) return;
    const text = `Reply confirmed in ${activeProviderLabel()}.`;
    setHint(text);
    setProviderStatus("connected", text);
    dropPendingConfirmations((attemptId) => attemptId === record.attemptId);
    transitionStashDelivered(record);
    setComposerSending(false);
    return;
  }
  dropPendingConfirmations((_, pending) => pending && pending.threadId === threadId);
}

function doneText(payload) {
  const message = stringOrEmpty(payload.message);
  if (message) return message;
  const count = Number(payload.new_turn_count);
  const title = stringOrEmpty(payload.title) || "provider thread";
  return Number.isFinite(count) && count > 0 ? `Updated ${count} turns locally.` : `Updated ${title} locally.`;
}

export async function handleProviderImportStatus(payload) {
  const threadId = importOutcomeThreadId(payload);
  const outcome = threadId !== "" && threadId !== stringOrEmpty(payload.thread_id)
    ? { ...payload, thread_id: threadId }
    : payload;
  // The thread's sync ends with its outcome whichever tab is showing, so that no time-out
  // overwrites it later; only the display below is the active tab's.
  let silent = payload.silent === true;
  // A deferral is marked silent even when it ends a visible sync; that sync's button and status
  // line are still given back, or they would read "Syncing..." for good.
  let endsVisibleSync = false;
  if (threadId !== "") {
    const wasSyncing = STATE.refreshingThreadIds.has(threadId);
    STATE.providerImportOutcomeByThread.set(threadId, outcome);
    recordSyncDiagnostic(outcome);
    if (endThreadSync(threadId)) silent = true;
    else endsVisibleSync = wasSyncing;
    if (shouldBackoffProviderSync(outcome)) setSyncBackoff(threadId);
  }
  if (stringOrEmpty(payload.service) !== STATE.activeService) {
    // The header button is shared by the tabs: a visible sync that ended here gives it back.
    if ((!silent || endsVisibleSync) && !anyVisibleSync()) setProviderImporting(false);
    return;
  }

  const message = stringOrEmpty(payload.message);
  if (payload.status === "failed") {
    if (threadId !== "" && openThreadId() === threadId) {
      loadSelectedThreadTurnsWithScroll("preserve")
        .catch((error) => console.warn("[Orvanel] reloading the thread after a failed import failed:", error));
    }
    if (!silent || endsVisibleSync) {
      setProviderImporting(false);
      setProviderStatus("error", message || "Provider import failed.");
    }
    if (payload.reason === "rejected_branch_mismatch" && threadId !== "" && openThreadId() === threadId &&
        !STATE.branchSwitchPromptShown.has(threadId)) {
      await offerBranchSwitch(threadId, stringOrEmpty(payload.remote_thread_id), stringOrEmpty(payload.service));
    }
    return;
  }

  if (threadId === "") return;
  if (!silent) setProviderImporting(false);
  else if (endsVisibleSync) {
    setProviderImporting(false);
    setProviderStatus("connected", doneText(payload));
  }
  await loadThreads();
  if (silent) {
    if (openThreadId() !== threadId) return;
    adoptFreshRecord(threadId);
    scheduleSettledReload(threadId);
  } else {
    await reopenKeepingScroll(threadId);
  }
  updateThreadHealthBadge();
  if (!silent) setProviderStatus("connected", doneText(payload));
  if (silent && payload.accepted === true && openThreadId() === threadId) await confirmSendOfThread(threadId);
}

export async function offerBranchSwitch(threadId, remoteThreadId, service = "chatgpt") {
  if (!threadId || STATE.branchSwitchPromptShown.has(threadId)) return;
  STATE.branchSwitchPromptShown.add(threadId);
  // Claude edits branch a conversation too; the question names the thread's own provider.
  const claude = service === "claude";
  const provider = claude ? "Claude" : "ChatGPT";
  const accepted = await showConfirmModal(
    `${provider} is on a different conversation branch`,
    `A message in this conversation was edited or regenerated in ${provider}, so its active branch no longer matches Orvanel's cached copy. Syncing is paused to protect your local cache. Accept ${provider}'s current branch? Orvanel will re-sync to match it. The other branch remains available in native ${provider} either way.`,
    `Accept ${provider} branch`,
    "Keep local copy",
  );
  if (!accepted) return;
  STATE.branchSwitchPromptShown.delete(threadId);
  try {
    await invoke("accept_provider_branch", { threadId });
    setProviderStatus("loading", `Re-syncing to ${provider}'s current branch...`);
    await invoke("import_provider_thread", { service: claude ? "claude" : "chatgpt", remoteThreadId, forceReload: true });
  } catch (error) {
    setProviderStatus("error", errorText(error));
  }
}
