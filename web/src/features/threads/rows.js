// The sidebar's thread list: which threads are listed and in which sections, the rows, the
// hidden-threads toggle, and the open thread's row.
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { STATE, claimState } from "../../core/state.js";
import { formatServiceName, formatTimestamp } from "../../core/text.js";
import { providerAnswered } from "../../core/reachability.js";

claimState({
  expandedFolders: new Set(),
  showHiddenThreads: false,
});

// Only the rows near the view are in the page: a list of thousands of rows laid out at once
// would take the engine seconds, and every row kept costs the page's memory long after it
// scrolled by. The rest of the list stands in as two spacers of its height.
const ROW_MARGIN_PX = 900;
const UNLAID_VIEW_PX = 1000;
const FALLBACK_GAP_PX = 8;
const ESTIMATED_HEIGHT = { label: 22, folder: 34, row: 68, toggle: 24 };

// Rows' elements kept out of the page for the rows that come into it next: a list scrolled
// through builds no element after its first screens. Every element built and dropped waits for
// the engine's next collection (the page allocates too little for one to come soon), and a
// long scroll left thousands of them behind.
const SPARE_ROWS = 64;

// The entries of the last render, in page order, with their heights and the window in the page.
// A height measured stays with its entry in this listing only (and is handed to the next render's
// listing); nothing is kept by thread beyond it, so a list scrolled through holds no more than
// it held at its top. A kind's last measured height stands in for entries not measured yet.
let listing = null;
const kindHeights = { ...ESTIMATED_HEIGHT };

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

// An element's only text, changed in place where it has one text node already.
function setText(element, text) {
  const value = text == null ? "" : String(text);
  const only = element.firstChild;
  if (only && only === element.lastChild && only.nodeType === 3) {
    if (only.data !== value) only.data = value;
  } else {
    element.textContent = value;
  }
}

// A row element's badge, kept for it while it shows a thread without one.
const deadBadges = new WeakMap();

// Fills a row's element with a thread: a new one, or one a row scrolled out of the page left.
function fillThreadItem(row, thread) {
  row.className = thread.user_hidden ? "thread-item thread-item-hidden" : "thread-item";
  row.dataset.threadId = thread.id;
  if (STATE.selectedThread && STATE.selectedThread.id === thread.id) row.classList.add("active");
  const [title, meta] = row.children;
  setText(title, thread.title);
  let badge = deadBadges.get(row);
  if (badge) badge.remove();
  setText(meta, formatTimestamp(thread.last_updated));
  if (thread.is_deleted) {
    const text = `Not in ${formatServiceName(thread.service)}`;
    if (badge) {
      setText(badge, text);
    } else {
      badge = textElement("span", "thread-dead-badge", text);
      deadBadges.set(row, badge);
    }
    meta.appendChild(badge);
  }
  return row;
}

export function buildThreadItem(thread) {
  const row = document.createElement("button");
  row.type = "button";
  row.append(textElement("span", "thread-item-title", ""), textElement("span", "thread-item-meta", ""));
  return fillThreadItem(row, thread);
}

// The folder's header; its rows go into a box of their own after it (folderBox).
function buildFolderHeader(folder) {
  const expanded = STATE.expandedFolders.has(folder.name);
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
  return header;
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

// Asked to connect only while no session is known: a provider that listed nothing has none to list.
function buildEmptyItem() {
  const item = document.createElement("div");
  item.className = "thread-item";
  const name = formatServiceName(STATE.activeService);
  item.append(
    textElement("span", "thread-item-title", "No conversations yet"),
    textElement("span", "thread-item-meta", providerAnswered(STATE.activeService)
      ? `${name} lists no conversations of yours yet. Start a new chat.`
      : `Open the provider window to connect ${name}, or start a new chat.`),
  );
  return item;
}

// The list in page order, flat: section labels, folder headers, rows and the toggle. A folder's
// header and rows carry the folder's name as their group, and are put into its box together.
function listEntries({ active, inFolders, plain, hiddenCount }) {
  const entries = [];
  const row = (thread, group) => entries.push({ kind: "row", key: `row:${thread.id}`, thread, group });
  const label = (text) => entries.push({ kind: "label", key: `label:${text}`, text, group: null });
  if (active.length > 0) {
    label("Active");
    for (const thread of active) row(thread, null);
  }
  if (inFolders.length > 0) {
    label("Projects");
    for (const folder of groupFolders(inFolders)) {
      entries.push({ kind: "folder", key: `folder:${folder.name}`, folder, group: folder.name });
      if (!STATE.expandedFolders.has(folder.name)) continue;
      for (const thread of folder.threads) row(thread, folder.name);
    }
  }
  if (plain.length > 0) {
    label(`${formatServiceName(STATE.activeService)} Threads`);
    for (const thread of plain) row(thread, null);
  }
  if (hiddenCount > 0) entries.push({ kind: "toggle", key: "toggle", hiddenCount, group: null });
  return entries;
}

function buildEntry(entry) {
  switch (entry.kind) {
    case "row": return buildThreadItem(entry.thread);
    case "label": return sectionLabel(entry.text);
    case "folder": return buildFolderHeader(entry.folder);
    default: return buildHiddenToggle(entry.hiddenCount);
  }
}

// The heights of the new entries: those the last listing measured, else their kind's.
function heightsFor(entries, earlier) {
  const heights = new Float64Array(entries.length);
  const measured = new Map();
  if (earlier) {
    for (let i = 0; i < earlier.entries.length; i += 1) {
      if (earlier.measured[i]) measured.set(earlier.entries[i].key, earlier.heights[i]);
    }
  }
  const kept = new Uint8Array(entries.length);
  for (let i = 0; i < entries.length; i += 1) {
    const height = measured.get(entries[i].key);
    if (height === undefined) {
      heights[i] = kindHeights[entries[i].kind];
    } else {
      heights[i] = height;
      kept[i] = 1;
    }
  }
  return { heights, measured: kept };
}

// offsets[i]: the top of entry i within the list's content; offsets[n] less one gap is its height.
// Worked out again in the listing's own array: a scroll through a long list measures new heights
// at every step, and an array of every entry's offset made anew each time was most of what the
// page allocated (12,000 entries: 96 KB a step, left for the next collection).
function layOut() {
  const { entries, heights, gap } = listing;
  if (!listing.offsets || listing.offsets.length !== entries.length + 1) {
    listing.offsets = new Float64Array(entries.length + 1);
  }
  const { offsets } = listing;
  for (let i = 0; i < entries.length; i += 1) offsets[i + 1] = offsets[i] + heights[i] + gap;
}

// The entry at a height of the content: the first whose bottom lies below it.
function entryAt(y) {
  const { offsets } = listing;
  let low = 0;
  let high = offsets.length - 2;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1] > y) high = middle;
    else low = middle + 1;
  }
  return Math.max(0, low);
}

function viewOf(list) {
  const height = list.clientHeight > 0 ? list.clientHeight : UNLAID_VIEW_PX;
  return { top: Math.max(0, Number(list.scrollTop) || 0), height };
}

// The entries from `margin` above the view to `margin` below it, end exclusive.
function rangeAround(list, margin) {
  const { top, height } = viewOf(list);
  return { from: entryAt(top - margin), to: Math.min(listing.entries.length, entryAt(top + height + margin) + 1) };
}

function spacer() {
  const element = document.createElement("div");
  element.className = "thread-list-spacer";
  element.setAttribute("aria-hidden", "true");
  return element;
}

function setHeight(element, height) {
  const value = `${Math.max(0, height)}px`;
  if (element.style.height !== value) element.style.height = value;
}

// Makes the list's children `nodes`, in order: what leaves is taken out, what comes is put in
// its place, and what stays is not touched (an element taken out and put back is laid out anew).
function placeChildren(list, nodes) {
  const keep = new Set(nodes);
  for (let child = list.firstChild; child;) {
    const next = child.nextSibling;
    if (!keep.has(child)) child.remove();
    child = next;
  }
  let cursor = list.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else list.insertBefore(node, cursor);
  }
}

function gapOf(list) {
  const style = typeof getComputedStyle === "function" ? getComputedStyle(list) : null;
  const gap = style ? parseFloat(style.rowGap) : NaN;
  return Number.isFinite(gap) ? gap : FALLBACK_GAP_PX;
}

// The entry element that holds the keyboard focus, as its key; null when the focus is elsewhere.
function focusedKey(list) {
  const focused = document.activeElement;
  if (!focused || focused === list || !list.contains(focused)) return null;
  for (const [key, element] of listing.elements) if (element === focused || element.contains(focused)) return key;
  return null;
}

// Puts entries from..to into the page between the two spacers, keeping the elements of entries
// already there and filling those of rows that left with the rows that came, then measures what
// it put in.
function renderWindow(list, from, to, keepFocus = focusedKey(list)) {
  const { entries, elements: previous, gap, spare, spacers } = listing;
  const hadFocus = list.contains(document.activeElement);
  const selectedId = STATE.selectedThread ? STATE.selectedThread.id : null;
  const wanted = new Set();
  for (let i = from; i < to; i += 1) wanted.add(entries[i].key);
  for (const [key, element] of previous) {
    if (wanted.has(key) || !key.startsWith("row:") || element.contains(document.activeElement)) continue;
    if (spare.length < SPARE_ROWS) spare.push(element);
  }
  const shown = new Map();
  const nodes = [];
  if (from > 0) {
    setHeight(spacers.above, listing.offsets[from] - gap);
    nodes.push(spacers.above);
  }
  let group = null;
  let folder = null;
  let items = null;
  for (let i = from; i < to; i += 1) {
    const entry = entries[i];
    if (entry.group !== group) {
      group = entry.group;
      folder = null;
      items = null;
      if (group !== null) {
        folder = document.createElement("div");
        folder.className = "thread-folder";
        nodes.push(folder);
      }
    }
    let element = previous.get(entry.key);
    if (!element && entry.kind === "row" && spare.length > 0) {
      // Out of its old place first, so that the rows staying keep theirs.
      element = spare.pop();
      element.remove();
      fillThreadItem(element, entry.thread);
    }
    if (!element) element = buildEntry(entry);
    shown.set(entry.key, element);
    if (entry.kind === "row") element.classList.toggle("active", entry.thread.id === selectedId);
    if (entry.kind === "row" && folder) {
      if (!items) {
        items = document.createElement("div");
        items.className = "thread-folder-items";
        folder.appendChild(items);
      }
      items.appendChild(element);
    } else if (folder) {
      folder.appendChild(element);
    } else {
      nodes.push(element);
    }
  }
  const below = to < entries.length ? spacers.below : null;
  if (below) nodes.push(below);
  placeChildren(list, nodes);
  listing.elements = shown;
  listing.from = from;
  listing.to = to;

  let changed = false;
  for (let i = from; i < to; i += 1) {
    const entry = entries[i];
    const height = shown.get(entry.key).getBoundingClientRect().height;
    if (!(height > 0)) continue;
    listing.measured[i] = 1;
    kindHeights[entry.kind] = height;
    if (listing.heights[i] === height) continue;
    listing.heights[i] = height;
    changed = true;
  }
  if (changed) layOut();
  if (below) setHeight(below, listing.offsets[entries.length] - listing.offsets[to] - gap);

  // A row scrolled out of the page hands the focus to the list, which goes on scrolling by keys.
  if (keepFocus && shown.has(keepFocus)) shown.get(keepFocus).focus({ preventScroll: true });
  else if (hadFocus) list.focus({ preventScroll: true });
}

// The rows' elements of an earlier render, to be filled anew; the focused one is left to go.
function sparesOf(earlier) {
  const spare = earlier.spare;
  for (const [key, element] of earlier.elements) {
    if (spare.length >= SPARE_ROWS) break;
    if (key.startsWith("row:") && !element.contains(document.activeElement)) spare.push(element);
  }
  return spare;
}

export function renderThreadList() {
  const listable = currentServiceThreads();
  let hiddenCount = 0;
  for (const thread of listable) if (thread.user_hidden) hiddenCount += 1;
  if (hiddenCount === 0) STATE.showHiddenThreads = false;
  const shown = STATE.showHiddenThreads ? listable : listable.filter((thread) => !thread.user_hidden);
  if (elements.threadCount) elements.threadCount.textContent = String(listable.length - hiddenCount);
  const list = elements.threadList;
  const focusedRow = list && list.contains(document.activeElement) && document.activeElement.closest
    ? document.activeElement.closest(".thread-item[data-thread-id]") : null;
  const earlier = listing;
  listing = null;
  if (!list) return;
  if (shown.length === 0) {
    list.replaceChildren(buildEmptyItem());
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

  if (!list.hasAttribute("tabindex")) list.tabIndex = -1;
  const entries = listEntries({ active, inFolders, plain, hiddenCount });
  listing = {
    entries,
    ...heightsFor(entries, earlier),
    elements: new Map(),
    gap: gapOf(list),
    offsets: null,
    from: 0,
    to: 0,
    spare: earlier ? sparesOf(earlier) : [],
    spacers: earlier ? earlier.spacers : { above: spacer(), below: spacer() },
  };
  layOut();
  const { from, to } = rangeAround(list, ROW_MARGIN_PX);
  // Every row is filled anew (the records behind them may have changed); the focused row's
  // thread keeps the focus.
  renderWindow(list, from, to, focusedRow ? `row:${focusedRow.dataset.threadId}` : null);
}

// On scroll and resize: the window follows the view once the view nears its edge.
export function renderRowsNearView() {
  const list = elements.threadList;
  if (!listing || !list) return;
  const needed = rangeAround(list, ROW_MARGIN_PX / 2);
  if (needed.from >= listing.from && needed.to <= listing.to) return;
  const { from, to } = rangeAround(list, ROW_MARGIN_PX);
  renderWindow(list, from, to);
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
  for (const row of list.querySelectorAll(".thread-item[data-thread-id]")) {
    row.classList.toggle("active", row.dataset.threadId === id);
  }
}

// The open thread stays open; its record becomes the freshly loaded one.
export function adoptFreshRecord(threadId) {
  if (!STATE.selectedThread || STATE.selectedThread.id !== threadId) return;
  const fresh = STATE.threads.find((thread) => thread && thread.id === threadId);
  if (fresh) STATE.selectedThread = fresh;
}
