// Orvanel workspace front end: the entry the page loads. It holds the boot sequence and the one
// table that binds the page's controls; everything else lives in files per concern:
//
//   core/      constants, STATE, the element table, the page-API bridge, text and page helpers,
//              the status line and the hint, the signals, the boot card and the terms gate
//   overlays/  toasts, dialogs and context menus
//   features/  bottom to top: transcript/ (rendering, the window, navigation, links), search/ (in
//              thread, all chats), memory/ (panel, save menu, suggestions, files), threads/
//              (list, selection), transitions/, composer/ (composer, its lock, attachments,
//              send, reports, edits), sync/ (provider syncs, backend events)
//
// Imports point one way: core <- overlays <- features <- this file, and a feature imports only
// the features below it; a job above (open a thread, sync it) is asked for by a core signal.
// The page talks to the native side only through the page API; text from users, providers and
// command errors is always put into the page as text, and the page never navigates.

import { LAST_SERVICE_KEY, RUNTIME_MISSING_MESSAGE } from "./core/constants.js";
import { STATE } from "./core/state.js";
import {
  getPreference, invokeQuietly, isDesktopRuntimeAvailable, resolveDesktopBridge, useDesktopBridge,
} from "./core/bridge.js";
import { bindGuide, ensureTermsAccepted, setBootState, takeRestoreNotice } from "./core/startup.js";
import { showToast } from "./overlays/toast.js";
import { bindContextMenus } from "./overlays/menus.js";
import { bindMessageLinks } from "./features/transcript/links.js";
import { bindTranscript } from "./features/transcript/navigation.js";
import { loadThreads, showThreadListOpening } from "./features/threads/rows.js";
import { adoptActiveService, bindThreadList } from "./features/threads/list.js";
import { restoreSelection } from "./features/threads/selection.js";
import { initThreadSearch } from "./features/search/thread-search.js";
import { initCrossThreadSearch } from "./features/search/all-chats.js";
import { bindComposer } from "./features/composer/composer.js";
import { bindProviderControls } from "./features/sync/provider.js";
import { bindBackendEvents } from "./features/sync/events.js";
import "./features/transitions/transitions.js";
import { bindMemoryPanel } from "./features/memory/panel.js";
import { bindMemoryMenu } from "./features/memory/save-menu.js";
import { bindSuggestionReview } from "./features/memory/suggestions.js";
import { bindMemoryFiles } from "./features/memory/files.js";

console.log("[Orvanel] frontend marker provider-user-turn-v2");

let bootStarted = false;
let eventsBound = false;

// Every binding of the page, once, at boot: each area binds its own controls.
function bindEvents() {
  if (eventsBound) return;
  eventsBound = true;
  bindThreadList();
  bindProviderControls();
  bindGuide();
  bindMemoryMenu();
  bindMessageLinks();
  bindContextMenus();
  bindSuggestionReview();
  initThreadSearch();
  initCrossThreadSearch();
  bindTranscript();
  bindMemoryPanel();
  bindMemoryFiles();
  bindComposer();
}

async function bootApp() {
  if (bootStarted) return;
  bootStarted = true;
  try {
    setBootState(false, true);
    if (!isDesktopRuntimeAvailable()) throw new Error(RUNTIME_MISSING_MESSAGE);
    useDesktopBridge(await resolveDesktopBridge());
    // The native side's events are listened to before the terms gate: a provider page that
    // fails to load while the gate is up is then known when the workspace first shows.
    await bindBackendEvents();
    await ensureTermsAccepted();
    bindEvents();
    const lastService = await getPreference(LAST_SERVICE_KEY);
    adoptActiveService(lastService === "claude" ? "claude" : "chatgpt");
    invokeQuietly("reveal_service_window", { service: STATE.activeService });
    // The workspace shows while the store opens; the list call waits for it.
    showThreadListOpening();
    document.body.classList.add("store-opening");
    await loadThreads();
    const restored = takeRestoreNotice();
    if (restored) showToast(restored);
    await restoreSelection({ autoSync: false });
    setBootState(true, false);
    document.body.classList.remove("store-opening");
  } catch (error) {
    console.error("[Orvanel] failed to boot local-first shell:", error);
    document.body.classList.remove("store-opening");
    setBootState(false, false, error);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  bootApp().catch((error) => {
    console.error("[Orvanel] failed to boot local-first shell:", error);
    setBootState(false, false, error);
  });
});
