// The page's record of the send attempts, shared by the send scripts and the Stop scripts: the
// attempts stopped (a Stop adds its attempt), and those whose message this document already
// handed to the provider (set in the same task as the hand-off, after the last cancellation
// check, so a Stop finds the message either there or never to go out).
if (!window.__orvanelCanceledBridgeAttempts) window.__orvanelCanceledBridgeAttempts = new Set();
if (!window.__orvanelSentBridgeAttempts) window.__orvanelSentBridgeAttempts = new Set();

// Whether the user stopped this run's attempt.
function isCancelled() {
  try {
    return window.__orvanelCanceledBridgeAttempts.has(payload.attemptId);
  } catch (_) {
    return false;
  }
}
