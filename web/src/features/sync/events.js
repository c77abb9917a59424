// Reacting to what the native side reports: bridge status, streamed turns, import outcomes.
// Until the rest is built, only the send's own reports are subscribed.
import { subscribeQuietly } from "../../core/bridge.js";
import { guarded } from "../../core/dom.js";
import { handleProviderBridgeStatus, handleProviderBridgeTurnStreamed } from "../composer/reports.js";

export async function bindBackendEvents() {
  await subscribeQuietly("provider-bridge-status",
    guarded("handling a send report", (event) => handleProviderBridgeStatus(event && event.payload)));
  await subscribeQuietly("provider-bridge-turn-streamed",
    guarded("showing a streamed reply", (event) => handleProviderBridgeTurnStreamed(event && event.payload)));
}
