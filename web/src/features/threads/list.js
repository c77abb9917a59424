// The sidebar's service tabs and its controls: switching tabs, starting a local thread, and the
// list's clicks and context menu. The rows themselves are rows.js.
import { LAST_SERVICE_KEY } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { invoke, invokeQuietly, savePreference } from "../../core/bridge.js";
import { guarded, on, setHidden } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE } from "../../core/state.js";
import { formatServiceName } from "../../core/text.js";
import { unreachableStatus } from "../../core/reachability.js";
import { setProviderStatus } from "../../core/status.js";
import { loadThreads, renderRowsNearView, renderThreadList } from "./rows.js";
import { restoreSelection, selectThreadById } from "./selection.js";
import { renameSelectedThread } from "./titles.js";
import { isContextMenuKey } from "../../overlays/menus.js";
import { showThreadContextMenu } from "./menu.js";

export function updateServiceButtons() {
  for (const pill of elements.serviceButtons) {
    pill.classList.toggle("active", pill.dataset.service === STATE.activeService);
  }
}

export function updateServiceLabels() {
  const name = formatServiceName(STATE.activeService);
  if (elements.refreshProviderThreads) elements.refreshProviderThreads.textContent = `Refresh ${name} Threads`;
  if (elements.headerOpenProvider) elements.headerOpenProvider.textContent = `Open ${name}`;
  const unreachable = unreachableStatus(STATE.activeService);
  if (unreachable) {
    setProviderStatus(unreachable.state, unreachable.text);
  } else if (elements.providerStatusText) {
    // Nothing is known of this tab's session yet: no colour of the other tab's stays by it.
    if (elements.providerStatus) delete elements.providerStatus.dataset.status;
    elements.providerStatusText.textContent = `Open ${name} to connect your session.`;
    elements.providerStatusText.dataset.idle = "1";
    // No session is known, so there is none to sign out of.
    setHidden(elements.providerSignOut, true);
  }
  const empty = elements.emptyState;
  const heading = empty && empty.querySelector("h3");
  const text = empty && empty.querySelector("p");
  if (heading) heading.textContent = `${name} threads, faster workspace`;
  if (text) {
    text.textContent = `Connect ${name} once, then use Orvanel to view, continue, and refresh heavy threads from your logged-in provider session.`;
  }
}

// The tab the workspace starts on, as the remembered preference says.
export function adoptActiveService(service) {
  STATE.activeService = service;
  updateServiceButtons();
  updateServiceLabels();
}

export async function setActiveService(service) {
  STATE.activeService = service;
  updateServiceButtons();
  updateServiceLabels();
  await savePreference(LAST_SERVICE_KEY, service);
  renderThreadList();
  await restoreSelection({ autoSync: false });
  invokeQuietly("reveal_service_window", { service }, "reveal_service_window failed");
  // A tab never listed in this run lists its provider's conversations. The provider window
  // stays parked behind the workspace for that; a sign-in page it meets comes forward by itself.
  const hasAny = STATE.threads.some((thread) => thread && thread.service === service);
  if (!hasAny && !STATE.providerIndexedServices.has(service)) await signal("list-provider-threads");
}

export async function createLocalThread() {
  let thread;
  try {
    thread = await invoke("create_local_thread", {
      service: STATE.activeService,
      title: null,
      projectName: null,
    });
  } catch (error) {
    console.error("[Orvanel] create_local_thread failed:", error);
    return;
  }
  if (!thread || typeof thread.id !== "string") return;
  await loadThreads();
  if (thread.service && thread.service !== STATE.activeService) await setActiveService(thread.service);
  await selectThreadById(thread.id);
  if (elements.composerInput) elements.composerInput.focus();
}

// Rows are many and rebuilt often, so one listener on the list serves all of them.
function rowOf(event) {
  const target = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  const row = target && target.closest ? target.closest(".thread-item[data-thread-id]") : null;
  return row && elements.threadList.contains(row) ? row : null;
}

function threadOfRow(row) {
  return STATE.threads.find((thread) => thread && thread.id === row.dataset.threadId) || null;
}

export function bindThreadList() {
  for (const pill of elements.serviceButtons) {
    on(pill, "click", guarded("switching service", () => {
      const service = pill.dataset.service;
      if (service && service !== STATE.activeService) return setActiveService(service);
      return undefined;
    }));
  }
  on(elements.newLocalThread, "click", guarded("creating a thread", () => createLocalThread()));
  on(elements.renameThread, "click", guarded("renaming the thread", () => renameSelectedThread()));
  on(elements.threadList, "click", guarded("opening a thread", (event) => {
    const row = rowOf(event);
    return row ? selectThreadById(row.dataset.threadId) : undefined;
  }));
  on(elements.threadList, "scroll", guarded("showing more threads", () => renderRowsNearView()), { passive: true });
  on(window, "resize", guarded("showing more threads", () => renderRowsNearView()));
  on(elements.threadList, "contextmenu", (event) => {
    const row = rowOf(event);
    const thread = row && threadOfRow(row);
    if (!thread) return;
    event.preventDefault();
    // The web view also turns the Menu key into this event: the menu the key opened stays.
    const open = document.querySelector(".ov-context-menu");
    if (open && open.dataset.threadId === thread.id && open.contains(document.activeElement)) return;
    const byKeyboard = event.button !== 2 && event.detail === 0 && document.activeElement === row;
    showThreadContextMenu(event.clientX, event.clientY, thread, byKeyboard ? row : null);
  });
  // The menu of the focused row from the keyboard, as on a GTK desktop.
  on(elements.threadList, "keydown", (event) => {
    if (!isContextMenuKey(event)) return;
    const row = rowOf(event);
    const thread = row && threadOfRow(row);
    if (!thread) return;
    event.preventDefault();
    showThreadContextMenu(0, 0, thread, row);
  });
}
