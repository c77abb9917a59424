// Captured provider HTML shown in the page's own document (so a selection runs across messages),
// and the links and images that a turn's raw record holds but its rendering lost.
import { normalizeRenderedText, parseTurnRawJson, turnImages } from "../../core/text.js";
import { appendMessageLink, enhanceCodeBlocks } from "./markdown.js";
import { isProviderCapture } from "./cleaners.js";
import { sanitizeCapturedMarkup } from "./sanitize.js";

const LITERAL_LINK = /\[([^\]\n]{1,300})\]\(((?:https?:\/\/|sandbox:)[^)\s]*)\)/gi;
const RAW_SANDBOX_LINK = /\[([^\]\n]{1,300})\]\((sandbox:[^)\s]*)\)/gi;
const FILE_NAME = /\.[A-Za-z0-9][A-Za-z0-9._-]{0,15}$/;
const NO_LINKIFY_PARENTS = new Set(["a", "pre", "code", "script", "style", "textarea"]);

export function renderMissingImages(turn, container) {
  const doc = container.ownerDocument;
  const shown = new Set(Array.from(container.querySelectorAll("img")).map((img) => img.getAttribute("src")));
  for (const source of turnImages(turn)) {
    if (shown.has(source)) continue;
    const img = doc.createElement("img");
    img.className = "turn-image";
    img.alt = "";
    img.setAttribute("src", source);
    container.appendChild(img);
    shown.add(source);
  }
}

function controlLabel(element) {
  const label = element.getAttribute("aria-label") || element.textContent || "";
  return label.replace(/\s+/g, " ").trim();
}

function looksLikeFileControl(element) {
  if (element.classList.contains("behavior-btn")) return true;
  if (Array.from(element.classList).some((name) => name.includes("entity-underline"))) return true;
  return element.hasAttribute("data-orvanel-provider-control");
}

// Provider buttons that stand for a generated file become sandbox links named by the file.
export function restoreCapturedProviderFileLinks(root) {
  const doc = root.ownerDocument;
  for (const element of Array.from(root.querySelectorAll("button, [role='button']"))) {
    if (!root.contains(element)) continue;
    const label = controlLabel(element);
    if (label.length < 3 || label.length > 240 || label.includes("/")) continue;
    if (!FILE_NAME.test(label) || !looksLikeFileControl(element)) continue;
    const holder = doc.createElement("span");
    appendMessageLink(holder, label, `sandbox:${label}`);
    element.replaceWith(holder.firstChild);
  }
}

// Markdown link text that a reply captured mid-stream still holds becomes real links.
export function linkifyLiteralLinks(root) {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 4 /* text nodes */);
  const candidates = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.nodeValue.includes("](")) continue;
    const parent = node.parentElement;
    if (parent && NO_LINKIFY_PARENTS.has(parent.localName)) continue;
    candidates.push(node);
  }
  for (const node of candidates) {
    const text = node.nodeValue;
    const matches = Array.from(text.matchAll(LITERAL_LINK));
    if (matches.length === 0) continue;
    const fragment = doc.createDocumentFragment();
    let last = 0;
    for (const match of matches) {
      if (match.index > last) fragment.appendChild(doc.createTextNode(text.slice(last, match.index)));
      appendMessageLink(fragment, match[1], match[2]);
      last = match.index + match[0].length;
    }
    if (last < text.length) fragment.appendChild(doc.createTextNode(text.slice(last)));
    node.replaceWith(fragment);
  }
}

// Shows captured markup as page content. Returns false when it could not be cleaned, so the
// caller falls back to text.
export function renderRichHtmlLight(turn, container, markup) {
  let source = String(markup == null ? "" : markup);
  if (source.includes("filecite")) source = source.replace(/filecite\S*/g, "");
  const fragment = sanitizeCapturedMarkup(source);
  if (!fragment) return false;
  const rich = container.ownerDocument.createElement("div");
  rich.className = "turn-rich";
  rich.appendChild(fragment);
  container.appendChild(rich);
  if (isProviderCapture(source)) {
    restoreCapturedProviderFileLinks(rich);
    rich.querySelectorAll("[data-orvanel-provider-control], button, [role='button']").forEach((node) => node.remove());
  }
  enhanceCodeBlocks(rich);
  linkifyLiteralLinks(rich);
  renderMissingImages(turn, rich);
  return true;
}

function lastLineBefore(text, index) {
  const lines = text.slice(0, index).split("\n").map((line) => line.trim()).filter((line) => line !== "");
  return lines.length ? normalizeRenderedText(lines[lines.length - 1]) : "";
}

function sandboxPathsIn(container) {
  return new Set(Array.from(container.querySelectorAll("a.msg-link[data-kind='sandbox']"))
    .map((link) => link.dataset.sandboxPath));
}

// Sandbox links that the raw text names but the rendering lost are put back near the line
// that led up to them.
// `shown`: how much of the raw text the content shows (all when not given); links further on
// come with the rest of the text when it is shown.
export function restoreSandboxLinksFromRawTurn(turn, container, shown = undefined) {
  const raw = parseTurnRawJson(turn);
  const whole = raw && typeof raw.text === "string" && raw.text !== ""
    ? raw.text
    : typeof (turn && turn.content_raw_json) === "string" ? turn.content_raw_json : "";
  const text = typeof shown === "number" ? whole.slice(0, shown) : whole;
  if (!text || !/sandbox:/i.test(text)) return;
  const present = sandboxPathsIn(container);
  const doc = container.ownerDocument;
  for (const match of text.matchAll(RAW_SANDBOX_LINK)) {
    const path = match[2].slice("sandbox:".length);
    if (present.has(path)) continue;
    present.add(path);
    const p = doc.createElement("p");
    appendMessageLink(p, match[1].replace(/\s+/g, " ").trim(), match[2]);
    const before = lastLineBefore(text, match.index);
    const anchor = before
      ? Array.from(container.children).find((child) => normalizeRenderedText(child.textContent).includes(before))
      : null;
    if (anchor) anchor.after(p);
    else container.appendChild(p);
  }
}

export function annotateSandboxLinks(turn, container) {
  const raw = parseTurnRawJson(turn);
  if (!raw) return;
  const id = [raw.sourceNodeId, raw.messageId, raw.providerMessageId]
    .find((value) => typeof value === "string" && value !== "");
  if (!id) return;
  container.querySelectorAll("a.msg-link[data-kind='sandbox']").forEach((link) => {
    link.dataset.providerMessageId = id;
  });
}
