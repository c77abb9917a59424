// Hiding a thread, and the read-only banner of a thread whose provider conversation is gone.
// Hiding is local and reversible; nothing here deletes.
import { elements } from "../../core/elements.js";
import { invoke } from "../../core/bridge.js";
import { signal } from "../../core/signals.js";
import { setHint } from "../../core/status.js";
import { formatServiceName } from "../../core/text.js";
import { showToast } from "../../overlays/toast.js";
import { adoptFreshRecord, loadThreads } from "./rows.js";

const DEAD_BANNER_ID = "dead-thread-banner";

export async function setThreadHidden(threadId, hidden) {
  try {
    await invoke("set_thread_hidden", { threadId, hidden: Boolean(hidden) });
  } catch (error) {
    console.error("[Orvanel] set_thread_hidden failed:", error);
    return;
  }
  showToast(hidden ? "Thread hidden" : "Thread restored");
  await loadThreads();
  adoptFreshRecord(threadId);
}

export function clearDeadThreadBanner() {
  const banner = document.getElementById(DEAD_BANNER_ID);
  if (banner) banner.remove();
}

export function applyDeadThreadReadOnly(thread) {
  if (!thread || !thread.is_deleted) return;
  signal("close-composer", true);
  setHint("");
  clearDeadThreadBanner();
  const banner = document.createElement("div");
  banner.id = DEAD_BANNER_ID;
  banner.className = "dead-thread-banner";
  const text = document.createElement("span");
  text.textContent = `This conversation no longer exists in ${formatServiceName(thread.service)} — read-only local copy.`;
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
