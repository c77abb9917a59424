// Links in the page never navigate the workspace: one listener for every message link,
// rendered now or later, opens web links with the system's handler and downloads sandbox files.
import { attempt, invoke } from "../../core/bridge.js";
import { guarded } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import { errorText } from "../../core/text.js";

const SANDBOX_RELEASE_MS = 6000;

// Paths whose download is running. Keyed by path, not by element: every link to the file shows
// the same progress, and a turn re-rendered meanwhile cannot start a second download.
export const sandboxDownloadsInFlight = new Set();

function sandboxLinksFor(path) {
  return Array.from(document.querySelectorAll("a.msg-link[data-kind='sandbox']"))
    .filter((link) => link.dataset.sandboxPath === path);
}

function showOnLinks(path, text, tooltip) {
  for (const link of sandboxLinksFor(path)) {
    link.textContent = text;
    if (tooltip !== undefined) link.title = tooltip;
  }
}

export async function downloadSandboxLink(link) {
  const path = link && link.dataset ? link.dataset.sandboxPath : "";
  if (!path || sandboxDownloadsInFlight.has(path)) return;
  sandboxDownloadsInFlight.add(path);
  showOnLinks(path, "Downloading…");
  const thread = STATE.selectedThread;
  try {
    if (!thread || thread.service !== "chatgpt" || !thread.remote_thread_id) {
      showOnLinks(path, "✗ Not available for this thread",
        "Sandbox files can only be fetched from ChatGPT conversations.");
      return;
    }
    try {
      const saved = await attempt(() => invoke("download_chatgpt_sandbox_file", {
        threadId: thread.id,
        remoteThreadId: thread.remote_thread_id,
        sandboxPath: path,
        providerMessageId: link.dataset.providerMessageId || null,
      }));
      showOnLinks(path, "✓ Saved to Downloads", typeof saved === "string" ? saved : "");
    } catch (error) {
      const text = errorText(error);
      showOnLinks(path, `✗ ${text}`, text);
    }
  } finally {
    setTimeout(() => {
      sandboxDownloadsInFlight.delete(path);
      for (const each of sandboxLinksFor(path)) each.textContent = each.dataset.label || each.textContent;
    }, SANDBOX_RELEASE_MS);
  }
}

function openExternalLink(link) {
  const url = link.getAttribute("href") || "";
  attempt(() => invoke("open_external", { url }))
    .catch((error) => {
      link.title = `Couldn't open link: ${errorText(error)}`;
    });
}

// Any other link is kept from navigating the workspace too.
function handleDocumentLinkClick(event) {
  const start = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  const link = start && typeof start.closest === "function" ? start.closest("a") : null;
  if (!link) return;
  if (link.classList.contains("msg-link")) {
    event.preventDefault();
    const kind = link.dataset.kind;
    if (kind === "ext") openExternalLink(link);
    else if (kind === "sandbox") guarded("downloading a file", () => downloadSandboxLink(link))();
    return;
  }
  const href = link.getAttribute("href");
  if (href === null) return;
  event.preventDefault();
  if (/^https?:\/\//i.test(href)) openExternalLink(link);
}

export function bindMessageLinks() {
  document.addEventListener("click", handleDocumentLinkClick);
}
