// The composer's attachment tray. Until attachments are built, adding a file says so.
import { claimState } from "../../core/state.js";

claimState({
  pendingAttachments: [],
});

export function renderAttachmentTray() {}

export async function addPendingFiles() {
  throw new Error("Attachments are not available yet.");
}
