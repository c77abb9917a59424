// The sidebar's thread list: which threads are listed and in which sections, the rows, the
// hidden-threads toggle, and the open thread's row.
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { STATE, claimState } from "../../core/state.js";
import { formatServiceName, formatTimestamp } from "../../core/text.js";

claimState({
  expandedFolders: new Set(),
  showHiddenThreads: false,
});

// Rows built at once and per step of scrolling; laying out thousands of rows at once would
// take the page seconds.
const ROW_BATCH = 200;
const ROW_PRELOAD_PX = 800;

let pendingRows = null;
// Ids of the threads the last render shows, and of those whose rows are built so far.
let shownRowIds = new Set();
let builtRowIds = new Set();

// Summariser threads are internal; browsing-only entries that never got a real title are noise.
export function currentServiceThreads() {
  const summarizers = new Set();
  for (const thread of STATE.threads) {
    if (thread && thread.summarizer_thread_id) summarizers.add(thread.summarizer_thread_id);
  }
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
    STATE.threads = Array.isArray(threads) ? threads.filter((thread) => thread && typeof thread === "object") : [];
  } catch (error) {
    console.error("[Orvanel] Failed to load threads:", error);
    STATE.threads = [];
  }
  renderThreadList();
}

function isFolderThread(thread) {
  return Boolean(thread.project_name) &&
    (!thread.workspace_id || thread.workspace_origin === "adopted");
}

function isActiveSectionThread(thread) {
  return thread.origin_kind === "local" || Boolean(thread.workspace_id);
}

function timeOf(thread) {
  const value = Number(thread.last_updated);
  return Number.isFinite(value) ? value : 0;
}

// Folders keep the order of their first thread unless a newer thread puts them first.
function groupFolders(threads) {
  const folders = new Map();
  for (const thread of threads) {
    let folder = folders.get(thread.project_name);
    if (!folder) {
      folder = { name: thread.project_name, threads: [], newest: -Infinity, first: folders.size };
      folders.set(thread.project_name, folder);
    }
    folder.threads.push(thread);
    folder.newest = Math.max(folder.newest, timeOf(thread));
  }
  return Array.from(folders.values()).sort((a, b) => b.newest - a.newest || a.first - b.first);
}

// An element holding a text, never markup.
function textElement(tag, className, text) {
  const element = document.createElement(tag);
  element.className = className;
  element.textContent = text == null ? "" : String(text);
  return element;
}

function sectionLabel(text) {
  return textElement("div", "thread-section-label", text);
}

export function buildThreadItem(thread) {
  const row = document.createElement("button");
  row.type = "button";
  row.className = thread.user_hidden ? "thread-item thread-item-hidden" : "thread-item";
  row.dataset.threadId = thread.id;
  if (STATE.selectedThread && STATE.selectedThread.id === thread.id) row.classList.add("active");
  const title = textElement("span", "thread-item-title", thread.title);
  const meta = textElement("span", "thread-item-meta", formatTimestamp(thread.last_updated));
  if (thread.is_deleted) {
    meta.appendChild(textElement("span", "thread-dead-badge", `Not in ${formatServiceName(thread.service)}`));
  }
  row.append(title, meta);
  return row;
}

// The folder's header, and its (still empty) items box when it is expanded.
function buildFolder(folder) {
  const expanded = STATE.expandedFolders.has(folder.name);
  const wrapper = document.createElement("div");
  wrapper.className = "thread-folder";
  const header = document.createElement("button");
  header.type = "button";
  header.className = "thread-folder-header";
  header.append(
    textElement("span", "thread-folder-chevron", expanded ? "▾" : "▸"),
    textElement("span", "thread-folder-name", folder.name),
    textElement("span", "thread-folder-count", folder.threads.length),
  );
  header.addEventListener("click", () => {
    if (STATE.expandedFolders.has(folder.name)) STATE.expandedFolders.delete(folder.name);
    else STATE.expandedFolders.add(folder.name);
    renderThreadList();
  });
  wrapper.appendChild(header);
  let items = null;
  if (expanded) {
    items = document.createElement("div");
    items.className = "thread-folder-items";
    wrapper.appendChild(items);
  }
  return { wrapper, items };
}

function buildHiddenToggle(hiddenCount) {
  const toggle = textElement("button", "show-hidden-toggle",
    STATE.showHiddenThreads ? "Hide hidden threads" : `Show hidden (${hiddenCount})`);
  toggle.type = "button";
  toggle.addEventListener("click", () => {
    STATE.showHiddenThreads = !STATE.showHiddenThreads;
    renderThreadList();
  });
  return toggle;
}

// Start-up opens the store beside the shown workspace; until the list arrives it says so.
export function showThreadListOpening() {
  const list = elements.threadList;
  if (!list) return;
  const item = document.createElement("div");
  item.className = "thread-item thread-list-opening";
  item.append(textElement("span", "thread-item-title", "Opening conversations…"));
  list.replaceChildren(item);
}

function buildEmptyItem() {
  const item = document.createElement("div");
  item.className = "thread-item";
  item.append(
    textElement("span", "thread-item-title", "No conversations yet"),
    textElement("span", "thread-item-meta", `Open the provider window to connect ${formatServiceName(STATE.activeService)}, or start a new chat.`),
  );
  return item;
}

// Builds the list in page order into the live list, pausing after each row, so that a long
// list shows its first rows at once and the rest as the user scrolls towards them.
function* listBuilder(list, { active, inFolders, plain, hiddenCount }) {
  if (active.length > 0) {
    list.appendChild(sectionLabel("Active"));
    for (const thread of active) {
      list.appendChild(buildThreadItem(thread));
      yield thread;
    }
  }
  if (inFolders.length > 0) {
    list.appendChild(sectionLabel("Projects"));
    for (const folder of groupFolders(inFolders)) {
      const { wrapper, items } = buildFolder(folder);
      list.appendChild(wrapper);
      if (!items) continue;
      for (const thread of folder.threads) {
        items.appendChild(buildThreadItem(thread));
        yield thread;
      }
    }
  }
  if (plain.length > 0) {
    list.appendChild(sectionLabel(`${formatServiceName(STATE.activeService)} Threads`));
    for (const thread of plain) {
      list.appendChild(buildThreadItem(thread));
      yield thread;
    }
  }
  if (hiddenCount > 0) list.appendChild(buildHiddenToggle(hiddenCount));
}

// Builds up to `rows` more rows; with `untilId`, goes on until that thread's row is built.
function buildMoreRows(rows, untilId = null) {
  let built = 0;
  let reached = untilId === null || builtRowIds.has(untilId) || !shownRowIds.has(untilId);
  while (pendingRows && (built < rows || !reached)) {
    const step = pendingRows.next();
    if (step.done) {
      pendingRows = null;
      break;
    }
    built += 1;
    builtRowIds.add(step.value.id);
    if (step.value.id === untilId) reached = true;
  }
}

export function renderThreadList() {
  const listable = currentServiceThreads();
  let hiddenCount = 0;
  for (const thread of listable) if (thread.user_hidden) hiddenCount += 1;
  if (hiddenCount === 0) STATE.showHiddenThreads = false;
  const shown = STATE.showHiddenThreads ? listable : listable.filter((thread) => !thread.user_hidden);
  if (elements.threadCount) elements.threadCount.textContent = String(listable.length - hiddenCount);
  const list = elements.threadList;
  pendingRows = null;
  shownRowIds = new Set(shown.map((thread) => thread.id));
  builtRowIds = new Set();
  if (!list) return;
  list.replaceChildren();
  if (shown.length === 0) {
    list.appendChild(buildEmptyItem());
    if (hiddenCount > 0) list.appendChild(buildHiddenToggle(hiddenCount));
    return;
  }

  const active = [];
  const inFolders = [];
  const plain = [];
  for (const thread of shown) {
    if (isFolderThread(thread)) inFolders.push(thread);
    else if (isActiveSectionThread(thread)) active.push(thread);
    else plain.push(thread);
  }
  const selected = STATE.selectedThread;
  const selectedShown = selected && shown.includes(selected) ? selected : null;
  if (selectedShown && isFolderThread(selectedShown)) STATE.expandedFolders.add(selectedShown.project_name);

  pendingRows = listBuilder(list, { active, inFolders, plain, hiddenCount });
  buildMoreRows(ROW_BATCH, selectedShown ? selectedShown.id : null);
}

export function maybeBuildMoreRows() {
  const list = elements.threadList;
  if (!pendingRows || !list) return;
  if (list.scrollTop + list.clientHeight >= list.scrollHeight - ROW_PRELOAD_PX) buildMoreRows(ROW_BATCH);
}

// Marks the open thread's row, and only it; a row inside a collapsed folder needs the folder
// opened first, which a render does.
export function markSelectedRow() {
  const selected = STATE.selectedThread;
  if (selected && isFolderThread(selected) && !STATE.expandedFolders.has(selected.project_name) &&
      currentServiceThreads().includes(selected)) {
    renderThreadList();
    return;
  }
  const list = elements.threadList;
  if (!list) return;
  const id = STATE.selectedThread ? STATE.selectedThread.id : null;
  for (const row of list.querySelectorAll(".thread-item.active")) {
    if (row.dataset.threadId !== id) row.classList.remove("active");
  }
  if (id === null) return;
  if (pendingRows) buildMoreRows(0, id);
  for (const row of list.querySelectorAll(".thread-item[data-thread-id]")) {
    if (row.dataset.threadId === id) row.classList.add("active");
  }
}

// The open thread stays open; its record becomes the freshly loaded one.
export function adoptFreshRecord(threadId) {
  if (!STATE.selectedThread || STATE.selectedThread.id !== threadId) return;
  const fresh = STATE.threads.find((thread) => thread && thread.id === threadId);
  if (fresh) STATE.selectedThread = fresh;
}
