// One stored turn's content: the first rendering path that fits (captured markup, raw text as
// markdown, the text of stored HTML, an artifact, plain text), and the artifact's card.
import { attempt, invoke } from "../../core/bridge.js";
import { buildIcon } from "../../core/icons.js";
import { traced } from "../../core/trace.js";
import {
  errorText, extractTurnText, isBlank, normalizeRenderedText, parseTurnRawJson,
} from "../../core/text.js";
import { SHOW_MORE_LABEL, renderMarkdownText, showWholeOnDemand } from "./markdown.js";
import { isCutTurn, readWholeTurn } from "./pages.js";
import { buildArtifactButton, buildArtifactPreviewCard } from "./preview.js";
import { isStructuredRenderedHtml, sanitizeRawText, textFromRenderedHtml } from "./cleaners.js";
import {
  annotateSandboxLinks, renderMissingImages, renderRichHtmlLight, restoreSandboxLinksFromRawTurn,
} from "./rich.js";

const ARTIFACT_FEEDBACK_MS = 5000;
export const ARTIFACT_FILE_NAME = "Orvanel-artifact.html";

function buildFileChips(doc, files) {
  const box = doc.createElement("div");
  box.className = "turn-attachments";
  for (const file of files) {
    const chip = doc.createElement("div");
    chip.className = "turn-attachment-chip";
    const icon = doc.createElement("span");
    icon.className = "turn-attachment-icon";
    icon.appendChild(buildIcon(doc, "file"));
    const name = doc.createElement("span");
    name.className = "turn-attachment-name";
    name.textContent = file.name;
    chip.append(icon, name);
    box.appendChild(chip);
  }
  return box;
}

function saveArtifact(button, source) {
  button.disabled = true;
  attempt(() => invoke("save_artifact_file", { filename: ARTIFACT_FILE_NAME, contents: source }))
    .then((path) => {
      button.textContent = "✓ Saved to Downloads";
      button.title = typeof path === "string" ? path : "";
    }, (error) => {
      button.textContent = `✗ ${errorText(error)}`;
    })
    .finally(() => {
      button.disabled = false;
      setTimeout(() => {
        button.textContent = "Save file";
      }, ARTIFACT_FEEDBACK_MS);
    });
}

// The artifact never runs in this page: its card opens it in a preview of its own.
export function appendArtifactFrame(container, turn) {
  const doc = container.ownerDocument;
  const source = String(turn.artifact_source);
  const card = buildArtifactPreviewCard(doc, turn);
  const save = buildArtifactButton(doc, "artifact-save", "Save file", "Save this artifact to your Downloads folder",
    () => saveArtifact(save, source));
  container.append(card, save);
}

function hasArtifact(turn) {
  return !isBlank(turn.artifact_source) && !isBlank(turn.artifact_type);
}

function appendPlainText(container, turn) {
  const pre = container.ownerDocument.createElement("pre");
  pre.className = "turn-plain";
  pre.textContent = extractTurnText(turn);
  container.appendChild(pre);
}

// A turn the page has only the head of: what its "Show more" does, for the part (`text` or `html`)
// the content is made of; null when that part came whole.
function cutOf(turn, part, content, opened) {
  if (!isCutTurn(turn)) return null;
  const total = turn.content_cut[`${part}_length`];
  if (!Number.isInteger(total)) return null;
  return {
    total: part === "text" ? total : null,
    more: async () => {
      const whole = await readWholeTurn(turn);
      content.replaceChildren();
      fillTurnContent(whole, content, opened + 1);
    },
  };
}

// Answers how much of the raw text the content shows, when it shows the raw text. `opened`
// further parts of a long text show at once.
export function renderTurnContentBody(turn, container, opened = 0) {
  const doc = container.ownerDocument;
  const raw = traced("content:raw json parse", () => parseTurnRawJson(turn));
  const imagesFirst = turn.role === "user";
  const attachments = raw && Array.isArray(raw.attachments) ? raw.attachments : [];
  const files = attachments.filter((item) => item && typeof item.name === "string" && item.name !== "" &&
    !(typeof item.mimeType === "string" && item.mimeType.startsWith("image/")));
  if (files.length) container.appendChild(buildFileChips(doc, files));

  const html = typeof turn.content_rendered_html === "string" ? turn.content_rendered_html : "";
  if (traced("content:structured test", () => isStructuredRenderedHtml(html)) &&
      traced("content:captured html", () => renderRichHtmlLight(turn, container, html))) {
    const cut = cutOf(turn, "html", container, opened);
    if (cut) {
      const more = doc.createElement("button");
      more.type = "button";
      more.className = "turn-show-rest";
      more.textContent = SHOW_MORE_LABEL;
      more.addEventListener("click", (event) => {
        event.stopPropagation();
        showWholeOnDemand(more, SHOW_MORE_LABEL, cut);
      });
      container.appendChild(more);
    }
    return;
  }

  const withImages = (render) => {
    if (imagesFirst) renderMissingImages(turn, container);
    render();
    if (!imagesFirst) renderMissingImages(turn, container);
  };
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") {
    // Only the part shown is cleaned: a very long text's rest waits until it is asked for.
    let shown;
    withImages(() => {
      shown = traced("content:markdown", () => renderMarkdownText(raw.text, container, sanitizeRawText,
        { opened, cut: cutOf(turn, "text", container, opened) }));
    });
    return shown;
  }
  if (html.trim() !== "") {
    const text = textFromRenderedHtml(html);
    if (text !== "") {
      renderMarkdownText(text, container, undefined, { opened, cut: cutOf(turn, "html", container, opened) });
      renderMissingImages(turn, container);
      return;
    }
    if (renderRichHtmlLight(turn, container, html)) return;
  }
  if (hasArtifact(turn)) {
    appendArtifactFrame(container, turn);
    return;
  }
  withImages(() => appendPlainText(container, turn));
}

export function renderTurnContent(turn, container, opened = 0) {
  try {
    const shown = renderTurnContentBody(turn, container, opened);
    traced("content:sandbox links", () => {
      restoreSandboxLinksFromRawTurn(turn, container, shown);
      annotateSandboxLinks(turn, container);
    });
  } catch (error) {
    // Whatever a stored turn holds, the transcript goes on: this one shows as text.
    console.error("[Orvanel] a turn could not be rendered:", error);
    container.replaceChildren();
    appendPlainText(container, turn);
  }
}

function fillTurnContent(turn, content, opened = 0) {
  renderTurnContent(turn, content, opened);
  if (hasArtifact(turn) && !content.querySelector(".turn-artifact-preview")) {
    const box = document.createElement("div");
    box.className = "turn-artifact";
    const header = document.createElement("div");
    header.className = "turn-artifact-header";
    header.textContent = "Preview";
    box.appendChild(header);
    appendArtifactFrame(box, turn);
    content.appendChild(box);
  }
}

export function buildTurnContentElement(turn) {
  const content = document.createElement("div");
  content.className = "turn-content";
  fillTurnContent(turn, content);
  return content;
}

// The text Copy takes: all of the message. The rendered content counts only where all of it is
// shown; where a part is (`partial`, or a "Show more" still in it) the stored record is read.
export function turnCopyText(turn, content, partial = false) {
  if (!partial && !(content && content.querySelector(".turn-show-rest"))) return extractTurnText(turn, content);
  const raw = parseTurnRawJson(turn);
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") return extractTurnText(turn);
  const fromHtml = normalizeRenderedText(textFromRenderedHtml(turn.content_rendered_html));
  return fromHtml !== "" ? fromHtml : extractTurnText(turn);
}
