// The composer's attachment tray: files the user picked or pasted, read as data URLs, with large
// images scaled down before they are sent.
import { IMAGE_DOWNSCALE_THRESHOLD, IMAGE_MAX_DIM } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { setHidden } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";

const JPEG_QUALITY = 0.85;

claimState({
  pendingAttachments: [],
});

// A tray item id: the prefix, the epoch milliseconds, "_" and the hex digits of a random fraction.
export function makeAttachmentId(prefix = "attachment_") {
  return `${prefix}${Date.now()}_${Math.random().toString(16).slice(2)}`;
}

// What to do with a decoded image: keep the file as it is, or redraw it at `width` x `height`
// and encode it as `mimeType` (with `quality` for JPEG).
export function planImageEncoding({ width, height, byteSize, mimeType }) {
  const longer = Math.max(Number(width) || 0, Number(height) || 0);
  if (!(longer > 0)) return { keep: true };
  const scale = Math.min(1, IMAGE_MAX_DIM / longer);
  if (scale === 1 && Number(byteSize) <= IMAGE_DOWNSCALE_THRESHOLD) return { keep: true };
  const png = String(mimeType || "").includes("png");
  return {
    keep: false,
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
    mimeType: png ? "image/png" : "image/jpeg",
    quality: png ? undefined : JPEG_QUALITY,
  };
}

export function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error("Failed to read file"));
    reader.readAsDataURL(file);
  });
}

// The decoded picture with its natural size, or null when the page cannot decode it. It is
// decoded from its data URL: the page's policy loads no images from blob addresses.
export function decodeImageFile(file, dataUrl) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({ image, width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => resolve(null);
    image.src = dataUrl;
  });
}

// The canvas step: the picture redrawn at the planned size, as a data URL.
export function encodeImageOnCanvas(image, plan) {
  const canvas = document.createElement("canvas");
  canvas.width = plan.width;
  canvas.height = plan.height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("Canvas is not available");
  context.drawImage(image, 0, 0, plan.width, plan.height);
  return canvas.toDataURL(plan.mimeType, plan.quality);
}

async function scaledImage(file, mimeType, dataUrl) {
  const decoded = await decodeImageFile(file, dataUrl);
  if (!decoded) return null;
  const plan = planImageEncoding({
    width: decoded.width,
    height: decoded.height,
    byteSize: file.size,
    mimeType,
  });
  if (plan.keep) return null;
  try {
    const encoded = encodeImageOnCanvas(decoded.image, plan);
    // An empty canvas encodes as "data:,"; only a real picture replaces the file.
    return typeof encoded === "string" && encoded.startsWith("data:image/") ? { dataUrl: encoded, mimeType: plan.mimeType } : null;
  } catch (error) {
    // A picture the canvas cannot encode still goes, as it was picked.
    console.warn("[Orvanel] could not re-encode an image, sending it unchanged:", error);
    return null;
  }
}

async function attachmentFromFile(file) {
  const mimeType = (file && file.type) || "application/octet-stream";
  const name = (file && file.name) || "attachment";
  const dataUrl = await readFileAsDataUrl(file);
  const scaled = mimeType.startsWith("image/") ? await scaledImage(file, mimeType, dataUrl) : null;
  const encoded = scaled || { dataUrl, mimeType };
  return {
    id: makeAttachmentId(),
    name,
    mimeType: encoded.mimeType,
    size: encoded.dataUrl.length,
    dataUrl: encoded.dataUrl,
  };
}

// All files of one pick are read at once and join the tray in pick order.
export async function addPendingFiles(files) {
  const list = Array.from(files || []);
  if (list.length === 0) return;
  const items = await Promise.all(list.map((file) => attachmentFromFile(file)));
  STATE.pendingAttachments = STATE.pendingAttachments.concat(items);
  renderAttachmentTray();
}

function buildAttachmentChip(item) {
  const chip = document.createElement("div");
  const isImage = typeof item.mimeType === "string" && item.mimeType.startsWith("image/");
  chip.className = isImage ? "attachment-chip attachment-chip-image" : "attachment-chip";
  chip.title = item.name;
  if (isImage && typeof item.dataUrl === "string" && item.dataUrl.startsWith("data:image/")) {
    const thumbnail = document.createElement("img");
    thumbnail.src = item.dataUrl;
    thumbnail.alt = "";
    chip.appendChild(thumbnail);
  }
  const name = document.createElement("span");
  name.className = "attachment-chip-name";
  name.textContent = item.name;
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "attachment-chip-remove";
  remove.textContent = "×";
  remove.setAttribute("aria-label", `Remove ${item.name}`);
  remove.addEventListener("click", () => {
    STATE.pendingAttachments = STATE.pendingAttachments.filter((candidate) => candidate !== item);
    renderAttachmentTray();
  });
  chip.append(name, remove);
  return chip;
}

export function renderAttachmentTray() {
  const tray = elements.attachmentTray;
  if (!tray) return;
  const items = STATE.pendingAttachments;
  tray.replaceChildren(...items.map((item) => buildAttachmentChip(item)));
  setHidden(tray, items.length === 0);
}

// Files another feature hands over (a memory, a collection) join the tray of the next message.
export function addAttachments(items) {
  STATE.pendingAttachments = (STATE.pendingAttachments || []).concat(items);
  renderAttachmentTray();
}

answerSignal("attach-files", (items) => addAttachments(items));
