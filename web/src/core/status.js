// The sidebar's provider status line, the progress words of a send, the pending-reply bubble,
// and the bounded lists of bridge diagnostics and timings kept for inspection.
import { elements } from "./elements.js";
import { setHidden } from "./dom.js";
import { STATE, activeProviderLabel, claimState } from "./state.js";

const DIAGNOSTIC_LIMIT = 80;
const TIMING_LIMIT = 120;

claimState({
  bridgeDiagnostics: [],
  bridgeTimings: [],
});

// Both lists stay inspectable from the page, whatever replaces them in STATE.
Object.defineProperty(window, "__orvanelBridgeDiagnostics", {
  configurable: true,
  get: () => STATE.bridgeDiagnostics,
});
Object.defineProperty(window, "__orvanelBridgeTimings", {
  configurable: true,
  get: () => STATE.bridgeTimings,
});

// For each progress word: the status line's state, its default text, and the pending bubble's
// label while the send runs (null: the send is over by then).
const BRIDGE_WORDS = {
  sent: { state: "loading", text: (p) => `Sending through ${p}...`, bubble: (p) => `Waiting for ${p}` },
  started: { state: "loading", text: (p) => `Preparing ${p} provider session...`, bubble: () => "Sending" },
  navigating: { state: "loading", text: (p) => `Opening ${p} thread...`, bubble: (p) => `Opening ${p} thread` },
  composer_found: { state: "loading", text: (p) => `${p} composer found...`, bubble: () => "Sending" },
  attaching: { state: "loading", text: (p) => `Uploading attachment to ${p}...`, bubble: () => "Uploading attachment" },
  prompt_ready: { state: "loading", text: (p) => `Prompt placed in ${p}...`, bubble: (p) => `Waiting for ${p}` },
  recovering: { state: "loading", text: (p) => `Checking ${p} send state...`, bubble: (p) => `Checking ${p}` },
  accepted: { state: "loading", text: (p) => `${p} accepted the prompt. Waiting for the reply...`, bubble: () => "Thinking" },
  streaming: { state: "loading", text: () => "Receiving reply...", bubble: () => "Thinking" },
  stream_final: { state: "connected", text: () => "Reply saved locally.", bubble: null },
  done: { state: "connected", text: (p) => `${p} connected.`, bubble: null },
  failed: {
    state: "error",
    text: (p) => `${p} needs attention.`,
    bubble: (p) => (STATE.providerBridge && STATE.providerBridge.accepted ? "Thinking" : `Waiting for ${p}`),
  },
  stalled_before_accept: { state: "error", text: (p) => `${p} did not confirm the send.`, bubble: null },
  stalled_after_accept: {
    state: "error",
    text: (p) => `${p} accepted the message, but the reply could not be confirmed.`,
    bubble: null,
  },
  needs_login: { state: "error", text: (p) => `${p} login required.`, bubble: null },
  stopped: { state: "connected", text: (p) => `Generation stopped in ${p}.`, bubble: null },
};

function bridgeWord(word) {
  return typeof word === "string" && Object.prototype.hasOwnProperty.call(BRIDGE_WORDS, word)
    ? BRIDGE_WORDS[word]
    : null;
}

// The thread a status text is about: the send's, else the open one.
function statusThread() {
  const threadId = STATE.providerBridge && STATE.providerBridge.threadId;
  const listed = threadId ? STATE.threads.find((thread) => thread && thread.id === threadId) : null;
  return listed || STATE.selectedThread || null;
}

// What the user reads names the provider and the thread: a web address in a report ("Reply
// saved locally from https://…/c/…") becomes the provider and the thread's title, and the
// words of our own plumbing go.
export function readableStatusText(message) {
  const text = message == null ? "" : String(message);
  if (!/https?:\/\/|^Provider bridge started/i.test(text)) return text;
  const provider = activeProviderLabel();
  const thread = statusThread();
  const title = thread && typeof thread.title === "string" ? thread.title.trim() : "";
  const named = title ? `${provider} “${title}”` : provider;
  return text
    .replace(/https?:\/\/\S+/gi, named)
    .replace(/^Provider bridge started\.\s*/i, "");
}

export function setProviderStatus(status, message) {
  if (elements.providerStatus) elements.providerStatus.dataset.status = status;
  if (elements.providerStatusText) {
    elements.providerStatusText.textContent = readableStatusText(message);
    elements.providerStatusText.dataset.idle = "0";
  }
  if (status === "connected") setHidden(elements.headerOpenProvider, true);
  else if (status === "error") setHidden(elements.headerOpenProvider, false);
  setHidden(elements.providerSignOut, status !== "connected");
}

// A progress word on the status line; the report's own text wins over the default one.
export function setBridgeHealth(status, message) {
  const entry = bridgeWord(status);
  if (!entry) return;
  const text = typeof message === "string" && message !== "" ? message : entry.text(activeProviderLabel());
  setProviderStatus(entry.state, text);
}

export function pendingReplyLabel() {
  const entry = bridgeWord(STATE.providerBridgeStatus);
  if (!entry || !entry.bubble) return "Sending";
  return entry.bubble(activeProviderLabel());
}

function sendInFlightOnOpenThread() {
  const bridge = STATE.providerBridge;
  return Boolean(STATE.providerSendInFlight && bridge && STATE.selectedThread &&
    bridge.threadId === STATE.selectedThread.id);
}

export function buildPendingAssistantBubble() {
  const bubble = document.createElement("article");
  bubble.className = "turn turn-assistant turn-pending";
  bubble.setAttribute("data-pending-assistant", "true");
  const dots = document.createElement("span");
  dots.className = "thinking-dots";
  for (let i = 0; i < 3; i += 1) dots.appendChild(document.createElement("span"));
  const label = document.createElement("span");
  label.className = "turn-pending-label";
  label.textContent = pendingReplyLabel();
  bubble.append(dots, label);
  return bubble;
}

export function renderPendingAssistantIfNeeded() {
  const list = elements.turnList;
  if (!list) return;
  const scroller = elements.threadScroll;
  const top = scroller ? scroller.scrollTop : 0;
  list.querySelectorAll("[data-pending-assistant]").forEach((bubble) => bubble.remove());
  if (sendInFlightOnOpenThread()) list.appendChild(buildPendingAssistantBubble());
  if (scroller && scroller.scrollTop !== top) scroller.scrollTop = top;
}

function keepNewest(list, limit) {
  if (list.length > limit) list.splice(0, list.length - limit);
}

export function stringOrEmpty(value) {
  return typeof value === "string" ? value : "";
}

export function openThreadId() {
  return STATE.selectedThread ? STATE.selectedThread.id : null;
}

// Thread and attempt of an entry: the report's own, else the open thread and the send in flight.
function entryIds(payload) {
  const bridge = STATE.providerBridge;
  const threadId = stringOrEmpty(payload && payload.thread_id) ||
    stringOrEmpty(STATE.selectedThread && STATE.selectedThread.id) ||
    stringOrEmpty(bridge && bridge.threadId);
  const attemptId = stringOrEmpty(payload && payload.attempt_id) || stringOrEmpty(bridge && bridge.attemptId);
  return { threadId, attemptId };
}

export function recordBridgeDiagnostic(payload, note) {
  const { threadId, attemptId } = entryIds(payload);
  const bridge = STATE.providerBridge;
  const entry = {
    at: new Date(Date.now()).toISOString(),
    threadId,
    attemptId,
    status: stringOrEmpty(payload && payload.status) || "unknown",
    message: stringOrEmpty(payload && payload.message),
    bridgeAccepted: Boolean(bridge && bridge.accepted),
    bridgeStatus: STATE.providerBridgeStatus || "",
    providerSendInFlight: Boolean(STATE.providerSendInFlight),
    note: note || "",
  };
  STATE.bridgeDiagnostics.push(entry);
  keepNewest(STATE.bridgeDiagnostics, DIAGNOSTIC_LIMIT);
  console.log("[Orvanel] bridge diagnostic", entry);
  return entry;
}

export function recordBridgeTiming(payload, note) {
  const { threadId, attemptId } = entryIds(payload);
  const bridge = STATE.providerBridge;
  const entry = {
    at: new Date(Date.now()).toISOString(),
    threadId,
    attemptId,
    message: stringOrEmpty(payload && payload.message),
    providerBridgeElapsedMs: bridge && Number.isFinite(bridge.startedAt) ? Date.now() - bridge.startedAt : null,
    note: note || "",
  };
  STATE.bridgeTimings.push(entry);
  keepNewest(STATE.bridgeTimings, TIMING_LIMIT);
  console.log("[Orvanel] bridge timing", entry);
  return entry;
}
