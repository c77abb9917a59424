// The sidebar's thread list and the service tabs. Until the sectioned list is in, the list is a
// plain one of the active service's threads; switching tabs, new chats and renames wait for it.
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { guarded, on } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";
import { formatServiceName, formatTimestamp } from "../../core/text.js";
import { selectThreadById } from "./selection.js";

claimState({
  expandedFolders: new Set(),
  showHiddenThreads: false,
});

export async function setActiveService() {}
export async function createLocalThread() {}
export async function renameSelectedThread() {}

export function updateServiceButtons() {
  for (const pill of elements.serviceButtons) {
    pill.classList.toggle("active", pill.dataset.service === STATE.activeService);
  }
}

export function updateServiceLabels() {
  const name = formatServiceName(STATE.activeService);
  if (elements.refreshProviderThreads) elements.refreshProviderThreads.textContent = `Refresh ${name} Threads`;
  if (elements.headerOpenProvider) elements.headerOpenProvider.textContent = `Open ${name}`;
  if (elements.providerStatusText) {
    elements.providerStatusText.textContent = `Open ${name} to connect your session.`;
    elements.providerStatusText.dataset.idle = "1";
  }
}

export function currentServiceThreads() {
  const summarizers = new Set(
    STATE.threads.map((thread) => thread && thread.summarizer_thread_id).filter(Boolean),
  );
  return STATE.threads.filter((thread) => {
    if (!thread || thread.service !== STATE.activeService) return false;
    if (summarizers.has(thread.id)) return false;
    if (thread.origin_kind === "remote_available" &&
        typeof thread.title === "string" && thread.title.startsWith("Cached thread ")) {
      return false;
    }
    return true;
  });
}

export async function loadThreads() {
  try {
    const threads = await invoke("list_cached_threads", {});
    STATE.threads = Array.isArray(threads) ? threads : [];
  } catch (error) {
    console.error("[Orvanel] Failed to load threads:", error);
    STATE.threads = [];
  }
  renderThreadList();
}

export function renderThreadList() {
  const list = elements.threadList;
  const threads = currentServiceThreads().filter((thread) => !thread.user_hidden);
  if (elements.threadCount) elements.threadCount.textContent = String(threads.length);
  if (!list) return;
  list.replaceChildren();
  for (const thread of threads) {
    const row = document.createElement("button");
    row.type = "button";
    row.className = "thread-item";
    row.dataset.threadId = thread.id;
    if (STATE.selectedThread && STATE.selectedThread.id === thread.id) row.classList.add("active");
    const title = document.createElement("span");
    title.className = "thread-item-title";
    title.textContent = thread.title || "";
    const meta = document.createElement("span");
    meta.className = "thread-item-meta";
    meta.textContent = formatTimestamp(thread.last_updated);
    row.append(title, meta);
    row.addEventListener("click", guarded("opening a thread", () => selectThreadById(thread.id, { autoSync: true })));
    list.appendChild(row);
  }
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
}
