// Keeping provider-backed threads in step with the provider: syncs, the thread-list refresh,
// the provider window, and signing out. Until syncing is built, those entry points do nothing.
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { guarded, on } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";
import { errorText, formatServiceName, isProviderBackedThread } from "../../core/text.js";
import { showConfirmModal } from "../../overlays/dialogs.js";
import { setProviderStatus } from "../composer/status.js";

claimState({
  lastFinalBridgeTurnByAttempt: new Map(),
  providerIndexInFlight: false,
  refreshingThreadIds: new Set(),
  silentRefreshThreadIds: new Set(),
  syncTimeoutsByThread: new Map(),
  syncSlowNoticeTimeoutsByThread: new Map(),
  syncDiagnosticsByThread: new Map(),
  providerImportOutcomeByThread: new Map(),
  syncBackoffUntilByThread: new Map(),
  lastProviderRefreshByThread: new Map(),
  lastProviderSendCompletedByThread: new Map(),
  providerIndexCompletedAt: null,
  providerIndexedServices: new Set(),
  branchSwitchPromptShown: new Set(),
});

export async function importSelectedProviderThread() {}
export async function openProviderWindow() {}
export async function refreshProviderThreads() {}
export function maybeSyncProviderThread() {}
export function updateThreadHealthBadge() {}
export async function refreshProviderBackedThread() {
  return false;
}
export async function waitForProviderRefreshResult() {
  return { status: "failed", accepted: false, message: "Orvanel could not verify that the provider refresh completed." };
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
