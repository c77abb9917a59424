// Sending a message through the provider and watching the send. Until the send path is built,
// a send says it is not available.
import { claimState } from "../../core/state.js";

claimState({
  providerSendInFlight: false,
  providerBridge: null,
  providerBridgeStatus: "",
  providerBridgeWatchdog: null,
  providerBridgeFailureNoticeTimer: null,
  bridgeDiagnostics: [],
  bridgeTimings: [],
  stoppingProviderSend: false,
  pendingSendConfirmations: new Map(),
});

export async function stopProviderSend() {}

export async function sendMessage() {
  throw new Error("Sending through the provider is not available yet.");
}

// The retry of a failed message, the reply wait and the pending bubble's label come with the
// send path.
export async function retryFailedTurn() {}
export async function pollForProviderReply() {}
export function pendingReplyLabel() {
  return "Sending";
}
