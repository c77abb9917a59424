// Text cleaners for what providers store: raw reply text with canvas markers and citation
// characters, and captured HTML reduced to its text. The searches and the memory features use
// them too.
import { replaceBracketed, stripCanvasDirectives } from "../../core/text.js";
import { parseInertMarkup } from "./sanitize.js";

const FENCE_LINE = /^[ \t]*```/;

// Blank runs collapse in prose only: inside a code fence the indentation is the code.
function collapseBlankRunsOutsideFences(text) {
  let inFence = false;
  return text.split("\n").map((line) => {
    if (FENCE_LINE.test(line)) {
      inFence = !inFence;
      return line.replace(/ {2,}/g, " ");
    }
    return inFence ? line : line.replace(/ {2,}/g, " ");
  }).join("\n");
}

export function sanitizeRawText(text) {
  let out = stripCanvasDirectives(text);
  // A run is tried from its first character only, so a long run is read once.
  out = out.replace(/(?<![\uE200-\uE2FF])[\uE200-\uE2FF]+filecite[\uE200-\uE2FF\S]*/g, "");
  out = out.replace(/[\uE200-\uE2FF]+/g, "");
  out = replaceBracketed(out, "【", "】");
  out = collapseBlankRunsOutsideFences(out);
  return out.trim();
}

const BLOCK_SELECTOR = "p, div, h1, h2, h3, h4, h5, h6, li, pre, blockquote";

export function textFromRenderedHtml(markup) {
  if (typeof markup !== "string" || markup.trim() === "") return "";
  let body;
  try {
    body = parseInertMarkup(markup);
  } catch (_) {
    return replaceBracketed(markup, "<", ">", " ").trim();
  }
  const doc = body.ownerDocument;
  body.querySelectorAll("br").forEach((node) => node.replaceWith(doc.createTextNode("\n")));
  body.querySelectorAll(BLOCK_SELECTOR).forEach((node) => node.appendChild(doc.createTextNode("\n")));
  return (body.textContent || "")
    .replace(/\u00a0/g, " ")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

const STRUCTURE_CLASSES = [
  "chatgpt-provider-reply", "markdown", "code-block", "whitespace-pre", "prose", "result-streaming",
];
const CAPTURE_CLASSES = ["chatgpt-provider-reply", "chatgpt-imported-message"];
const CLASS_ATTRIBUTE = /\sclass\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi;
const STRUCTURE_ELEMENT = /<(?:pre|code|table|ol|ul|li|h[1-6]|blockquote|img)(?=[\s>/])/i;

function someClassContains(markup, words) {
  for (const match of markup.matchAll(CLASS_ATTRIBUTE)) {
    const value = match[1];
    if (words.some((word) => value.includes(word))) return true;
  }
  return false;
}

// Markup that must be shown as markup: frames, provider reply wrappers, lists, tables, code.
export function isStructuredRenderedHtml(markup) {
  if (typeof markup !== "string" || markup.trim() === "") return false;
  if (/<iframe(?=[\s>])/i.test(markup)) return true;
  if (markup.includes("```")) return false;
  if (someClassContains(markup, STRUCTURE_CLASSES)) return true;
  return STRUCTURE_ELEMENT.test(markup);
}

// A reply captured while sending, or an imported message, in the capture scripts' wrappers.
export function isProviderCapture(markup) {
  return typeof markup === "string" && someClassContains(markup, CAPTURE_CLASSES);
}
