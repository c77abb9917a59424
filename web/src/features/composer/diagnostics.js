// The bounded lists of bridge diagnostics and timings a send's reports leave, kept for inspection.
import { STATE, claimState } from "../../core/state.js";
import { stringOrEmpty } from "../../core/text.js";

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

// Keeps the newest `limit` entries of a list, logging each as it comes.
function keepEntry(list, limit, label, entry) {
  list.push(entry);
  if (list.length > limit) list.splice(0, list.length - limit);
  console.log(label, entry);
  return entry;
}

// When an entry was made and its thread and attempt: the report's own, else the open thread and
// the send in flight.
function entryHead(payload) {
  const bridge = STATE.providerBridge;
  const threadId = stringOrEmpty(payload && payload.thread_id) ||
    stringOrEmpty(STATE.selectedThread && STATE.selectedThread.id) ||
    stringOrEmpty(bridge && bridge.threadId);
  const attemptId = stringOrEmpty(payload && payload.attempt_id) || stringOrEmpty(bridge && bridge.attemptId);
  return { at: new Date(Date.now()).toISOString(), threadId, attemptId };
}

export function recordBridgeDiagnostic(payload, note) {
  const bridge = STATE.providerBridge;
  return keepEntry(STATE.bridgeDiagnostics, DIAGNOSTIC_LIMIT, "[Orvanel] bridge diagnostic", {
    ...entryHead(payload),
    status: stringOrEmpty(payload && payload.status) || "unknown",
    message: stringOrEmpty(payload && payload.message),
    bridgeAccepted: Boolean(bridge && bridge.accepted),
    bridgeStatus: STATE.providerBridgeStatus || "",
    providerSendInFlight: Boolean(STATE.providerSendInFlight),
    note: note || "",
  });
}

export function recordBridgeTiming(payload, note) {
  const bridge = STATE.providerBridge;
  return keepEntry(STATE.bridgeTimings, TIMING_LIMIT, "[Orvanel] bridge timing", {
    ...entryHead(payload),
    message: stringOrEmpty(payload && payload.message),
    providerBridgeElapsedMs: bridge && Number.isFinite(bridge.startedAt) ? Date.now() - bridge.startedAt : null,
    note: note || "",
  });
}
