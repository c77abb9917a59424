// The one in-memory state record. This file holds the fields every area reads; each feature
// file adds its own fields with claimState when it loads, so the whole record exists before
// boot. Nothing here is persisted.
import { formatServiceName } from "./text.js";

export const STATE = {
  activeService: "chatgpt",
  threads: [],
  selectedThread: null,
  currentTurns: [],
};

// Adds a feature's fields to STATE. A field claimed twice is a mistake in the layout, not
// something to paper over.
export function claimState(slice) {
  for (const key of Object.keys(slice)) {
    if (Object.prototype.hasOwnProperty.call(STATE, key)) {
      throw new Error(`STATE.${key} is claimed twice`);
    }
  }
  Object.assign(STATE, slice);
  return STATE;
}

// The provider the user is dealing with: the send in flight, else the open thread, else the tab.
export function activeProviderLabel() {
  const service =
    (STATE.providerBridge && STATE.providerBridge.service) ||
    (STATE.selectedThread && STATE.selectedThread.service) ||
    STATE.activeService;
  return formatServiceName(service);
}
