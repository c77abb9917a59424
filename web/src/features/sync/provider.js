// The provider controls: the buttons that sync the open thread, open the provider window and
// refresh the thread list, and signing out. The sync itself is syncing.js, outcomes outcomes.js.
import { elements } from "../../core/elements.js";
import { invoke, listen } from "../../core/bridge.js";
import { guarded, on } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { setProviderStatus } from "../../core/status.js";
import { forgetProviderSession, providerAnswered, unreachableStatus } from "../../core/reachability.js";
import { errorText, formatServiceName, isProviderBackedThread } from "../../core/text.js";
import { showConfirmModal } from "../../overlays/dialogs.js";
import { loadThreads } from "../threads/rows.js";
import { refreshProviderBackedThread } from "./syncing.js";

export const INDEX_FALLBACK_MS = 1800;
// A refresh the provider page never answers ends after this, and can be tried again.
export const INDEX_ANSWER_LIMIT_MS = 45000;

claimState({
  providerIndexInFlight: false,
  // The id the refresh under way asked its listing under: only that listing's report ends it.
  providerIndexRequestId: null,
  providerIndexCompletedAt: null,
  providerIndexedServices: new Set(),
});

// A forced, visible sync of the open thread.
export async function importSelectedProviderThread() {
  const thread = STATE.selectedThread;
  if (!isProviderBackedThread(thread)) return false;
  return refreshProviderBackedThread(thread, { force: true, silent: false });
}

export async function openProviderWindow(service = STATE.activeService) {
  const target = service === "claude" ? "claude" : service === "chatgpt" ? "chatgpt" : STATE.activeService;
  try {
    await invoke("open_service_window", { service: target });
    const unreachable = unreachableStatus(target);
    if (unreachable) setProviderStatus(unreachable.state, unreachable.text);
    // An open window says nothing of the session in it.
    else setProviderStatus(providerAnswered(target) ? "connected" : "loading", `${formatServiceName(target)} provider window opened.`);
  } catch (error) {
    setProviderStatus("error", errorText(error));
  }
}

export function setProviderIndexing(flag) {
  const button = elements.refreshProviderThreads;
  if (!button) return;
  button.textContent = flag ? "Refreshing..." : `Refresh ${formatServiceName(STATE.activeService)} Threads`;
  button.disabled = Boolean(flag);
}

export function endProviderIndexing() {
  STATE.providerIndexInFlight = false;
  STATE.providerIndexRequestId = null;
  setProviderIndexing(false);
}

// The list itself arrives as "provider-index-status" (events.js).
let refreshSerial = 0;

export async function refreshProviderThreads() {
  const service = STATE.activeService;
  refreshSerial += 1;
  const serial = refreshSerial;
  const requestId = `refresh-${Date.now().toString(36)}-${serial}`;
  STATE.providerIndexInFlight = true;
  STATE.providerIndexRequestId = requestId;
  setProviderIndexing(true);
  setProviderStatus("loading", `Refreshing ${formatServiceName(service)} thread list...`);
  const open = STATE.selectedThread;
  if (isProviderBackedThread(open)) {
    refreshProviderBackedThread(open, { force: true })
      .catch((error) => console.warn("[Orvanel] syncing the open thread with the list failed:", error));
  }
  try {
    await invoke("refresh_provider_threads", { service, requestId });
  } catch (error) {
    endProviderIndexing();
    setProviderStatus("error", errorText(error));
    return;
  }
  if (typeof listen === "function") {
    setTimeout(() => {
      if (!STATE.providerIndexInFlight || serial !== refreshSerial) return;
      endProviderIndexing();
      if (STATE.activeService !== service) return;
      const unreachable = unreachableStatus(service);
      setProviderStatus("error", unreachable && unreachable.state === "error" ? unreachable.text
        : `${formatServiceName(service)} did not answer the refresh. Check the ${formatServiceName(service)} window, then refresh again.`);
    }, INDEX_ANSWER_LIMIT_MS);
    return;
  }
  setTimeout(() => {
    if (!STATE.providerIndexInFlight) return;
    loadThreads()
      .then(() => {
        endProviderIndexing();
        setProviderStatus("connected", "Refresh requested. Select a remote thread when it appears.");
      })
      .catch((error) => console.warn("[Orvanel] reloading the thread list failed:", error));
  }, INDEX_FALLBACK_MS);
}

async function signOutActiveProvider() {
  const service = STATE.activeService;
  const name = formatServiceName(service);
  const confirmed = await showConfirmModal(
    `Sign out of ${name}?`,
    `This logs the provider window out of your ${name} account so you can sign into a different one. Your locally saved conversations are not affected.`,
    "Sign out",
  );
  if (!confirmed) return;
  try {
    await invoke("sign_out_provider", { service });
    forgetProviderSession(service);
    setProviderStatus("error", `Signed out. Log into ${name} in the provider window, then refresh threads.`);
  } catch (error) {
    setProviderStatus("error", errorText(error));
  }
}

export function bindProviderControls() {
  on(elements.openProviderWindow, "click", guarded("opening the provider", () => {
    if (isProviderBackedThread(STATE.selectedThread)) return importSelectedProviderThread();
    return openProviderWindow();
  }));
  on(elements.headerOpenProvider, "click", guarded("opening the provider", () => openProviderWindow()));
  on(elements.headerImportThread, "click", guarded("importing the thread", () => importSelectedProviderThread()));
  on(elements.providerSignOut, "click", guarded("signing out", () => signOutActiveProvider()));
  on(elements.refreshProviderThreads, "click", guarded("refreshing threads", () => refreshProviderThreads()));
}

answerSignal("list-provider-threads", () => refreshProviderThreads());
