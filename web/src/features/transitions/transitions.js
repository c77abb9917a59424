// Session transitions: a long thread moves to a fresh provider conversation before the next
// send, carrying its history and memories as files, and is filed into its provider folder.
import { claimState } from "../../core/state.js";

claimState({
  pendingWorkspaceName: null,
  pendingWorkspaceGizmoId: null,
  pendingTransitionAttachments: null,
  sessionTransitionBaseline: {},
});

// Until transitions are built, no send starts a new session and nothing waits to be filed.
export async function checkSessionTransition() {
  return false;
}
export async function maybeTriggerWorkspaceAssignment() {}
