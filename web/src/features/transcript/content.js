// One stored turn's content: the first rendering path that fits (captured markup, raw text as
// markdown, the text of stored HTML, an artifact, plain text), and the artifact's own frame.
import { attempt, invoke } from "../../core/bridge.js";
import { buildIcon } from "../../core/icons.js";
import { traced } from "../../core/trace.js";
import { errorText, extractTurnText, isBlank, parseTurnRawJson } from "../../core/text.js";
import { renderMarkdownText } from "./markdown.js";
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

export const ARTIFACT_ORIGIN = "orvanel://artifact";

// A document inherits the policy of the page that writes it (srcdoc), which runs no inline
// script; the native side serves the stored artifact from an origin of its own instead. The
// query changes with the source, so a re-imported artifact is never shown from a cache.
export function artifactAddress(turn, source) {
  let hash = 2166136261;
  for (let i = 0; i < source.length; i += 1) hash = Math.imul(hash ^ source.charCodeAt(i), 16777619);
  return `${ARTIFACT_ORIGIN}/${encodeURIComponent(String(turn.id))}?v=${source.length}-${(hash >>> 0).toString(36)}`;
}

// The artifact runs in a frame of its own origin: scripts and pop-ups only, never the page's
// bridge or storage.
export function appendArtifactFrame(container, turn) {
  const doc = container.ownerDocument;
  const source = String(turn.artifact_source);
  const frame = doc.createElement("iframe");
  frame.className = "turn-artifact-frame";
  frame.setAttribute("sandbox", "allow-scripts allow-popups");
  frame.setAttribute("title", "Artifact preview");
  frame.setAttribute("src", artifactAddress(turn, source));
  const save = doc.createElement("button");
  save.type = "button";
  save.className = "artifact-save";
  save.textContent = "Save file";
  save.title = "Save this artifact to your Downloads folder";
  save.addEventListener("click", (event) => {
    event.stopPropagation();
    saveArtifact(save, source);
  });
  container.append(frame, save);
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

export function renderTurnContentBody(turn, container) {
  const doc = container.ownerDocument;
  const raw = traced("content:raw json parse", () => parseTurnRawJson(turn));
  const imagesFirst = turn.role === "user";
  const attachments = raw && Array.isArray(raw.attachments) ? raw.attachments : [];
  const files = attachments.filter((item) => item && typeof item.name === "string" && item.name !== "" &&
    !(typeof item.mimeType === "string" && item.mimeType.startsWith("image/")));
  if (files.length) container.appendChild(buildFileChips(doc, files));

  const html = typeof turn.content_rendered_html === "string" ? turn.content_rendered_html : "";
  if (traced("content:structured test", () => isStructuredRenderedHtml(html)) &&
      traced("content:captured html", () => renderRichHtmlLight(turn, container, html))) return;

  const withImages = (render) => {
    if (imagesFirst) renderMissingImages(turn, container);
    render();
    if (!imagesFirst) renderMissingImages(turn, container);
  };
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") {
    withImages(() => {
      const text = traced("content:raw text cleaning", () => sanitizeRawText(raw.text));
      traced("content:markdown", () => renderMarkdownText(text, container));
    });
    return;
  }
  if (html.trim() !== "") {
    const text = textFromRenderedHtml(html);
    if (text !== "") {
      renderMarkdownText(text, container);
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

export function renderTurnContent(turn, container) {
  try {
    renderTurnContentBody(turn, container);
    traced("content:sandbox links", () => {
      restoreSandboxLinksFromRawTurn(turn, container);
      annotateSandboxLinks(turn, container);
    });
  } catch (error) {
    // Whatever a stored turn holds, the transcript goes on: this one shows as text.
    console.error("[Orvanel] a turn could not be rendered:", error);
    container.replaceChildren();
    appendPlainText(container, turn);
  }
}

export function buildTurnContentElement(turn) {
  const content = document.createElement("div");
  content.className = "turn-content";
  renderTurnContent(turn, content);
  if (hasArtifact(turn) && !content.querySelector(".turn-artifact-frame")) {
    const box = document.createElement("div");
    box.className = "turn-artifact";
    const header = document.createElement("div");
    header.className = "turn-artifact-header";
    header.textContent = "Preview";
    box.appendChild(header);
    appendArtifactFrame(box, turn);
    content.appendChild(box);
  }
  return content;
}
