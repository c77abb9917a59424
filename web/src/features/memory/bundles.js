// The texts and files that carry memories to the provider: the dense memory text of the short
// text memories, the reference bundle of files and long texts, and at most two attachments
// made of them (providers limit the files of one message).
import {
  MEMORY_BUDGET_HARD, MEMORY_BUDGET_SOFT, MEMORY_CATEGORY_LABELS, MEMORY_DENSE_MAX_CHARS,
  MEMORY_FILE_BUNDLE_MAX_CHARS,
} from "../../core/constants.js";
import { invoke } from "../../core/bridge.js";
import { formatCaptureDate } from "../../core/text.js";
import { memoryAnchor } from "./hash.js";

const CATEGORY_RANK = { rules: 0, schema: 1, notes: 2, config: 3, api: 4, code: 5, other: 6 };
const UNKNOWN_CATEGORY_RANK = 5;

export function categoryLabel(category) {
  return MEMORY_CATEGORY_LABELS[category] || String(category == null ? "" : category);
}

function sourceTime(memory) {
  const value = Number(memory && memory.source_ms);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function capturedText(milliseconds) {
  const value = Number(milliseconds);
  if (milliseconds === null || milliseconds === undefined || !Number.isFinite(value) || value <= 0) {
    return "capture date unknown";
  }
  return `captured ${formatCaptureDate(value)}`;
}

function hasLabel(memory) {
  return typeof memory.label === "string" && memory.label.trim() !== "";
}

export function isFileMemory(memory) {
  return Boolean(memory) && memory.category === "file";
}

// Text memories short enough for the dense text; everything else goes to the reference bundle.
export function isDenseMemory(memory) {
  return !isFileMemory(memory) && String(memory.content == null ? "" : memory.content).length <= MEMORY_DENSE_MAX_CHARS;
}

// Entries: one per memory, with its version note, in the order they are written.
function denseEntries(memories) {
  const groups = new Map();
  const entries = [];
  for (const memory of memories) {
    const anchor = memoryAnchor(memory.label, memory.content);
    if (anchor === null) {
      entries.push({ memory, current: true, note: `[${capturedText(memory.source_ms)}]` });
    } else {
      if (!groups.has(anchor)) groups.set(anchor, []);
      groups.get(anchor).push(memory);
    }
  }
  for (const members of groups.values()) {
    const sorted = members.slice().sort((a, b) => sourceTime(b) - sourceTime(a));
    sorted.forEach((memory, index) => {
      const captured = capturedText(memory.source_ms);
      let note = `[older version — ${captured}]`;
      if (index === 0) note = sorted.length > 1 ? `[CURRENT VERSION — ${captured}]` : `[${captured}]`;
      entries.push({ memory, current: index === 0, note });
    });
  }
  const rank = (memory) => (Object.prototype.hasOwnProperty.call(CATEGORY_RANK, memory.category)
    ? CATEGORY_RANK[memory.category] : UNKNOWN_CATEGORY_RANK);
  return entries.sort((a, b) =>
    rank(a.memory) - rank(b.memory) ||
    Number(b.current) - Number(a.current) ||
    sourceTime(b.memory) - sourceTime(a.memory));
}

export function buildMemoryAttachmentText(memories) {
  const list = Array.isArray(memories) ? memories.filter(Boolean) : [];
  if (list.length === 0) return "";
  const lines = ["[PROJECT MEMORY]", ""];
  let size = lines.join("\n").length;
  let lastCategory = null;
  const stubs = [];
  for (const { memory, note } of denseEntries(list)) {
    const content = String(memory.content == null ? "" : memory.content);
    const block = [];
    if (memory.category !== lastCategory) block.push(`## ${categoryLabel(memory.category)}`);
    if (hasLabel(memory)) block.push(`### ${memory.label}`);
    block.push(note, content, "---");
    const blockSize = block.join("\n").length + 1;
    if (size + blockSize > MEMORY_BUDGET_SOFT) {
      const name = hasLabel(memory) ? memory.label : categoryLabel(memory.category);
      const head = content.slice(0, 60).replace(/\s+/g, " ");
      stubs.push(`- ${name}: ${head}… (${capturedText(memory.source_ms)})`);
      continue;
    }
    lines.push(...block);
    size += blockSize;
    lastCategory = memory.category;
  }
  if (stubs.length > 0) lines.push("## Omitted for size (ask the user if needed)", ...stubs);
  lines.push("", "[END PROJECT MEMORY]");
  return lines.join("\n").slice(0, MEMORY_BUDGET_HARD);
}

export function buildReferenceBundleText(memories) {
  const list = (Array.isArray(memories) ? memories.filter(Boolean) : [])
    .map((memory, index) => ({ memory, index, time: sourceTime(memory) || Number(memory.created_at) || 0 }))
    .sort((a, b) => b.time - a.time || a.index - b.index)
    .map((entry) => entry.memory);
  const nameOf = (memory) => (hasLabel(memory) ? memory.label : categoryLabel(memory.category) || memory.id);
  const tagOf = (memory) => (isFileMemory(memory) ? "" : ` [${categoryLabel(memory.category)}]`);
  const head = [
    "[REFERENCE FILES]",
    "This bundle contains the project's reference material (workflow JSON, schema dumps, configs).",
    'Each item begins with a "===== FILE:" header line naming it and its type.',
    "",
    "CONTENTS (search by exact name):",
    ...list.map((memory, i) => `  ${i + 1}. ${nameOf(memory)}${tagOf(memory)}`),
    "",
  ];
  let size = head.join("\n").length;
  const sections = [];
  const omitted = [];
  for (const memory of list) {
    const captured = capturedText(memory.source_ms);
    const section = `===== FILE: ${nameOf(memory)}${tagOf(memory)} (${captured}) =====\n` +
      `${String(memory.content == null ? "" : memory.content)}\n\n`;
    if (size + section.length > MEMORY_FILE_BUNDLE_MAX_CHARS) {
      omitted.push(`- ${hasLabel(memory) ? memory.label : memory.id} (${captured})`);
      continue;
    }
    sections.push(section);
    size += section.length;
  }
  const lines = [...head, ...sections];
  if (omitted.length > 0) {
    lines.push("===== OMITTED FOR SIZE (oldest first — ask the user if needed) =====", ...omitted.reverse());
  }
  lines.push("[END REFERENCE FILES]");
  return lines.join("\n");
}

// A data URL of the text's UTF-8 bytes.
export function textToDataUrl(text, type = "text/plain") {
  const bytes = new TextEncoder().encode(String(text == null ? "" : text));
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  }
  return `data:${type};base64,${btoa(binary)}`;
}

export function safeFileNamePart(text) {
  return String(text == null ? "" : text).replace(/[^A-Za-z0-9_.-]+/g, "_");
}

function textAttachment(name, text) {
  return { name, mimeType: "text/plain", dataUrl: textToDataUrl(text, "text/plain"), size: text.length };
}

export function buildMemoryAttachmentsFromList(memories, prefix = "project") {
  const list = Array.isArray(memories) ? memories.filter(Boolean) : [];
  if (list.length === 0) return [];
  const base = safeFileNamePart(prefix) || "project";
  const files = list.filter(isFileMemory);
  const longTexts = list.filter((memory) => !isFileMemory(memory) && !isDenseMemory(memory));
  const dense = list.filter((memory) => isDenseMemory(memory));
  const reference = files.concat(longTexts);
  const attachments = [];
  if (dense.length > 0) attachments.push(textAttachment(`${base}_memory.txt`, buildMemoryAttachmentText(dense)));
  if (reference.length > 0) {
    attachments.push(textAttachment(`${base}_reference.txt`, buildReferenceBundleText(reference)));
  }
  return attachments;
}

export async function buildMemoryAttachments(threadId) {
  const answer = await invoke("list_memories", { threadId });
  return buildMemoryAttachmentsFromList(Array.isArray(answer) ? answer : [], "project");
}
