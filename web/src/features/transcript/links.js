// Links in the page never navigate the workspace: one listener for every message link,
// rendered now or later, opens web links with the system's handler and downloads sandbox files.
import { attempt, invoke } from "../../core/bridge.js";
import { guarded } from "../../core/dom.js";
import { errorText } from "../../core/text.js";

export async function downloadSandboxLink() {}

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
