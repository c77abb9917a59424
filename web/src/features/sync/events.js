// Everything the native side reports, subscribed once at boot in a fixed order: provider-page
// navigation, a send's progress and streamed reply, thread-list indexing, artifacts, message
// edits and import outcomes. A payload that is not what its event carries is logged and
// dropped; payload texts only ever reach the page as text.
import { invokeQuietly, listen, subscribeQuietly } from "../../core/bridge.js";
import { guarded } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";
import {
  markProviderAnswered, markProviderReachable, markProviderRetrying, markProviderUnreachable, providerAnswered,
  unreachableNotice, unreachableStatus,
} from "../../core/reachability.js";
import { openThreadId, setProviderStatus, setThreadHint } from "../../core/status.js";
import { extractThreadId, formatServiceName, isProviderBackedThread } from "../../core/text.js";
import { showToast } from "../../overlays/toast.js";
import { handleArtifactPreviewStatus } from "../transcript/preview.js";
import { showSearchIndexStatus } from "../search/all-chats.js";
import { loadThreads } from "../threads/rows.js";
import { loadSelectedThreadTurnsWithScroll, restoreSelection } from "../threads/selection.js";
import { setComposerSending } from "../composer/lock.js";
import { handleProviderBridgeStatus, handleProviderBridgeTurnStreamed } from "../composer/reports.js";
import { dropProviderEdit, undoFailedEdit } from "../composer/edit.js";
import { endProviderIndexing } from "./provider.js";
import { refreshProviderBackedThread } from "./syncing.js";
import { handleProviderImportStatus } from "./outcomes.js";

export const NAVIGATION_LIST_RELOAD_MS = 600;
export const STARTUP_INDEX_NUDGE_MS = 12000;
export const EDIT_WATCHDOG_MS = 360000;

claimState({
  editWatchdogTimer: null,
});

function isText(value) {
  return typeof value === "string";
}

function isOptionalText(value) {
  return value === undefined || value === null || typeof value === "string";
}

// Reports about another thread than the open one are not this page's to show; a report
// without a thread is, and so is one about the thread of the edit under way.
function concernsOpenThread(payload) {
  return !isText(payload.thread_id) || payload.thread_id === "" || payload.thread_id === openThreadId() ||
    Boolean(STATE.providerEdit && payload.thread_id === STATE.providerEdit.threadId);
}

// The edit under way that a report is about: the one of its thread, or of a report naming none.
function editOfReport(payload) {
  const edit = STATE.providerEdit;
  if (!edit) return null;
  return !isText(payload.thread_id) || payload.thread_id === "" || payload.thread_id === edit.threadId ? edit : null;
}

// The handler of one event: the payload must be an object that passes `valid`.
function eventHandler(name, valid, handle) {
  return guarded(`handling ${name}`, (event) => {
    const payload = event && event.payload;
    if (!payload || typeof payload !== "object" || Array.isArray(payload) || !valid(payload)) {
      console.warn(`[Orvanel] ignored a malformed ${name} event:`, payload);
      return undefined;
    }
    return handle(payload);
  });
}

function handleServiceNavigation(payload) {
  const conversationId = extractThreadId(payload.url);
  if (conversationId) {
    setTimeout(() => {
      loadThreads().catch((error) => console.warn("[Orvanel] reloading the thread list failed:", error));
    }, NAVIGATION_LIST_RELOAD_MS);
  }
  markProviderRetrying(payload.service);
  if (payload.service !== STATE.activeService) return;
  const name = formatServiceName(payload.service);
  // A page that failed to load says nothing of a connection until the new one answers.
  const unreachable = unreachableStatus(payload.service);
  if (unreachable) {
    setProviderStatus(unreachable.state, unreachable.text);
    return;
  }
  // A page is no evidence of a session (the provider's own host serves its sign-in page too):
  // only a provider that answered with the user's data is called connected.
  const answered = providerAnswered(payload.service);
  if (!conversationId) {
    if (answered) setProviderStatus("connected", `${name} connected.`);
    return;
  }
  const open = STATE.selectedThread;
  const silentSyncOfOpen = Boolean(open) && STATE.refreshingThreadIds.has(open.id) &&
    STATE.silentRefreshThreadIds.has(open.id) && open.remote_thread_id === conversationId;
  if (silentSyncOfOpen) return;
  setProviderStatus(answered ? "connected" : "loading", `${name} thread detected. Refresh to list/import from Orvanel.`);
}

async function handleProviderIndexStatus(payload) {
  // Only a listing that came says the provider answers: a failed one may be the fetch that could
  // not reach it, from the page a retry is still loading.
  const listed = payload.status === "done";
  if (listed) {
    markProviderAnswered(payload.service);
    STATE.providerIndexedServices.add(payload.service);
  }
  if (payload.service !== STATE.activeService) return;
  // While a refresh waits, only its own listing's report ends it; another listing (the start's,
  // one after a sign-in) began before it was asked, yet has brought the list up to date.
  if (STATE.providerIndexInFlight && STATE.providerIndexRequestId && payload.request_id !== STATE.providerIndexRequestId) {
    if (listed) await loadThreads();
    return;
  }
  endProviderIndexing();
  const message = isText(payload.message) ? payload.message : "";
  if (!listed) {
    setProviderStatus("error", unreachableNotice(payload.service) || message || "Provider refresh failed.");
    return;
  }
  STATE.providerIndexCompletedAt = Date.now();
  await loadThreads();
  // Opening the thread again mid-send would unlock the text box under the send.
  if (!STATE.providerSendInFlight) await restoreSelection({ autoSync: false });
  // A send under way keeps its progress words on the line; the list is there all the same. A
  // refresh pressed meanwhile has the line until its own listing reports.
  if (STATE.providerSendInFlight || STATE.providerIndexInFlight) return;
  const count = Number.isFinite(Number(payload.count)) ? Number(payload.count) : 0;
  setProviderStatus("connected", message || `Indexed ${count} provider thread${count === 1 ? "" : "s"}.`);
}

function handleArtifactsUpdated(payload) {
  if (payload.thread_id !== openThreadId()) return undefined;
  return loadSelectedThreadTurnsWithScroll("preserve");
}

function clearEditWatchdog() {
  clearTimeout(STATE.editWatchdogTimer);
  STATE.editWatchdogTimer = null;
}

// The edit locks the composer without a send record; a record means the lock is a send's.
function sendOwnsComposer() {
  return STATE.providerSendInFlight && !!STATE.providerBridge;
}

async function handleEditStatus(payload) {
  if (!concernsOpenThread(payload)) return;
  const edit = editOfReport(payload);
  const threadId = edit ? edit.threadId : null;
  if (payload.ok === true) {
    // The provider has the new wording now; a later failure no longer puts the old one back.
    if (edit) edit.submitted = true;
    setThreadHint(threadId, "Edit sent — ChatGPT is regenerating…");
    clearEditWatchdog();
    STATE.editWatchdogTimer = setTimeout(() => {
      STATE.editWatchdogTimer = null;
      dropProviderEdit(edit);
      if (!STATE.providerSendInFlight || sendOwnsComposer()) return;
      setComposerSending(false);
      setThreadHint(threadId, "Edit sent, but the reply wasn’t captured — click Sync Thread to pull the result.");
    }, EDIT_WATCHDOG_MS);
    return;
  }
  clearEditWatchdog();
  const message = isText(payload.message) && payload.message !== "" ? payload.message : "Edit could not be completed.";
  setProviderStatus("error", message);
  // A late report must not unlock, or write the hint of, a send started since the edit.
  if (!sendOwnsComposer()) {
    setComposerSending(false);
    setThreadHint(threadId, message);
  }
  if (edit && !edit.submitted) await undoFailedEdit(edit, message);
}

async function handleEditRegenerated(payload) {
  if (!concernsOpenThread(payload)) return;
  const edit = editOfReport(payload);
  if (edit) dropProviderEdit(edit);
  clearEditWatchdog();
  // A send started since the edit keeps the lock; its own confirmations sync the thread.
  if (sendOwnsComposer()) return;
  // First: a sync is refused while the composer is locked.
  setComposerSending(false);
  const threadId = edit ? edit.threadId : null;
  setThreadHint(threadId, "Edit complete — syncing the updated thread…");
  const edited = (threadId && STATE.threads.find((thread) => thread && thread.id === threadId)) || STATE.selectedThread;
  try {
    if (isProviderBackedThread(edited)) await refreshProviderBackedThread(edited, { force: true, silent: true });
  } finally {
    setThreadHint(threadId, "");
  }
}

// The provider windows mostly sit behind the workspace: what happens in them is said here too.
function handleProviderUnreachable(payload) {
  const service = payload.service === "claude" ? "claude" : "chatgpt";
  const sending = STATE.providerSendInFlight && STATE.providerBridge && STATE.providerBridge.service === service;
  const text = markProviderUnreachable(service, { tls: payload.tls === true });
  if (service !== STATE.activeService && !sending) return;
  // A list refresh waiting on that page gets no answer from it.
  if (service === STATE.activeService && STATE.providerIndexInFlight) endProviderIndexing();
  setProviderStatus("error", text);
  if (sending) setThreadHint(STATE.providerBridge.threadId, text);
}

// A page loaded in the window that could not load one: the provider can be reached again.
function handleProviderReachable(payload) {
  const service = payload.service === "claude" ? "claude" : "chatgpt";
  const was = unreachableNotice(service);
  markProviderReachable(service);
  if (!was || service !== STATE.activeService) return;
  // A send under way keeps its progress words; a listing brings its own.
  if (STATE.providerSendInFlight || STATE.providerIndexInFlight) return;
  setProviderStatus("connected", `${formatServiceName(service)} connected.`);
}

// The window of a provider that could not be reached loaded another page (a sign-in page, a
// captive portal's): the provider is no nearer, and the line says what the window shows.
function handleProviderPageElsewhere(payload) {
  const service = payload.service === "claude" ? "claude" : "chatgpt";
  if (service !== STATE.activeService) return;
  if (STATE.providerIndexInFlight) endProviderIndexing();
  setProviderStatus("error", payload.message);
}

function handleProviderDownloadFinished(payload) {
  showToast(payload.message);
}

function startStartupIndexNudge() {
  setTimeout(() => {
    if (STATE.providerIndexCompletedAt !== null) return;
    const service = STATE.activeService;
    invokeQuietly("debug_log", {
      message: `[provider-index] startup nudge — no index completed yet, requesting refresh for ${service}`,
    });
    invokeQuietly("refresh_provider_threads", { service }, "startup list refresh failed");
  }, STARTUP_INDEX_NUDGE_MS);
}

export async function bindBackendEvents() {
  if (typeof listen !== "function") return;
  await subscribeQuietly("service-navigation", eventHandler("service-navigation",
    (p) => isText(p.service) && isText(p.url), handleServiceNavigation));
  await subscribeQuietly("provider-bridge-status", eventHandler("provider-bridge-status",
    (p) => isText(p.status) && isOptionalText(p.thread_id) && isOptionalText(p.service) &&
      isOptionalText(p.message) && isOptionalText(p.attempt_id),
    handleProviderBridgeStatus));
  await subscribeQuietly("provider-bridge-turn-streamed", eventHandler("provider-bridge-turn-streamed",
    (p) => isText(p.thread_id) && isOptionalText(p.attempt_id) &&
      (p.turn === undefined || (p.turn !== null && typeof p.turn === "object" && !Array.isArray(p.turn))),
    handleProviderBridgeTurnStreamed));
  await subscribeQuietly("provider-index-status", eventHandler("provider-index-status",
    (p) => isText(p.service) && isText(p.status) && isOptionalText(p.message) && isOptionalText(p.request_id),
    handleProviderIndexStatus));
  startStartupIndexNudge();
  await subscribeQuietly("provider-artifacts-updated", eventHandler("provider-artifacts-updated",
    (p) => isText(p.thread_id), handleArtifactsUpdated));
  await subscribeQuietly("edit-status", eventHandler("edit-status",
    (p) => typeof p.ok === "boolean" && isOptionalText(p.thread_id) && isOptionalText(p.message), handleEditStatus));
  await subscribeQuietly("edit-regenerated", eventHandler("edit-regenerated",
    (p) => isOptionalText(p.thread_id), handleEditRegenerated));
  await subscribeQuietly("provider-unreachable", eventHandler("provider-unreachable",
    (p) => isText(p.service), handleProviderUnreachable));
  await subscribeQuietly("provider-reachable", eventHandler("provider-reachable",
    (p) => isText(p.service), handleProviderReachable));
  await subscribeQuietly("provider-page-elsewhere", eventHandler("provider-page-elsewhere",
    (p) => isText(p.service) && isText(p.message) && p.message !== "", handleProviderPageElsewhere));
  await subscribeQuietly("provider-download-finished", eventHandler("provider-download-finished",
    (p) => isText(p.message), handleProviderDownloadFinished));
  await subscribeQuietly("provider-import-status", eventHandler("provider-import-status",
    (p) => isText(p.status) && isText(p.service) && isOptionalText(p.thread_id) &&
      isOptionalText(p.remote_thread_id) && isOptionalText(p.message),
    handleProviderImportStatus));
  await subscribeQuietly("artifact-preview-status", eventHandler("artifact-preview-status",
    (p) => isText(p.turn_id) && isText(p.state), handleArtifactPreviewStatus));
  await subscribeQuietly("search-index-status", eventHandler("search-index-status",
    (p) => typeof p.done === "boolean" && Number.isFinite(p.indexed) && Number.isFinite(p.total), showSearchIndexStatus));
}
