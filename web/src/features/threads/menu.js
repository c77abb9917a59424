// The thread menu (rename, hide or unhide), hiding itself, and the read-only banner of a thread
// whose provider conversation is gone. Hiding is local and reversible; nothing here deletes.
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { STATE } from "../../core/state.js";
import { buildContextMenuItem, dismissContextMenu, openContextMenu, placeContextMenu } from "../../overlays/menus.js";
import { showToast } from "../../overlays/toast.js";
import { setHint, setOpenThreadClosed } from "../composer/composer.js";
import { loadThreads } from "./list.js";
import { selectThreadById } from "./selection.js";
import { renameSelectedThread } from "./titles.js";

const DEAD_BANNER_ID = "dead-thread-banner";

export function showThreadContextMenu(x, y, thread) {
  const menu = openContextMenu();
  menu.appendChild(buildContextMenuItem("Rename", async () => {
    dismissContextMenu();
    await selectThreadById(thread.id);
    if (STATE.selectedThread && STATE.selectedThread.id === thread.id) await renameSelectedThread();
  }));
  const hidden = Boolean(thread.user_hidden);
  menu.appendChild(buildContextMenuItem(hidden ? "Unhide thread" : "Hide thread", () => {
    dismissContextMenu();
    return setThreadHidden(thread.id, !hidden);
  }));
  placeContextMenu(menu, x, y);
  return menu;
}

export async function setThreadHidden(threadId, hidden) {
  try {
    await invoke("set_thread_hidden", { threadId, hidden: Boolean(hidden) });
  } catch (error) {
    console.error("[Orvanel] set_thread_hidden failed:", error);
    return;
  }
  showToast(hidden ? "Thread hidden" : "Thread restored");
  await loadThreads();
  // The open thread stays open; its record is the freshly loaded one.
  if (STATE.selectedThread && STATE.selectedThread.id === threadId) {
    const fresh = STATE.threads.find((thread) => thread.id === threadId);
    if (fresh) STATE.selectedThread = fresh;
  }
}

export function clearDeadThreadBanner() {
  const banner = document.getElementById(DEAD_BANNER_ID);
  if (banner) banner.remove();
}

export function applyDeadThreadReadOnly(thread) {
  if (!thread || !thread.is_deleted) return;
  setOpenThreadClosed(true);
  setHint("");
  clearDeadThreadBanner();
  const banner = document.createElement("div");
  banner.id = DEAD_BANNER_ID;
  banner.className = "dead-thread-banner";
  const text = document.createElement("span");
  text.textContent = "This conversation no longer exists in ChatGPT — read-only local copy.";
  const hide = document.createElement("button");
  hide.type = "button";
  hide.className = "ghost-action";
  hide.textContent = "Hide";
  hide.addEventListener("click", () => {
    setThreadHidden(thread.id, true).catch((error) => console.error("[Orvanel] hiding the thread failed:", error));
  });
  banner.append(text, hide);
  const hint = elements.composerHint;
  if (hint && hint.parentNode) hint.parentNode.insertBefore(banner, hint);
}
