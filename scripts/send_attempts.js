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

// Asks the native side to note that this run is about to hand its message to the provider, and
// waits for the answer: once it is stored, a kill can no longer hide that the message may be
// out. `go` only when the note was stored and the attempt may still go out; a send the native
// side no longer waits for (stopped, failed by its deadline) or the user stopped meanwhile
// answers no `go` and no `error`; a note that could not be stored answers the error's text.
// `remoteThreadId`, when the send already knows its conversation, binds a New Chat to it.
async function noteSendPress(service, remoteThreadId) {
  const invoke = resolveInvoke();
  let answer;
  try {
    if (!invoke) throw new Error('no invoke function in this page');
    const args = { threadId: payload.threadId, service: service, attemptId: payload.attemptId };
    if (typeof remoteThreadId === 'string' && remoteThreadId !== '') args.remoteThreadId = remoteThreadId;
    answer = await invoke('note_provider_send_click', args);
  } catch (error) {
    return { go: false, error: errorText(error) };
  }
  return { go: answer === true && !isCancelled(), error: null };
}

// The failure of a send whose press could not be noted: nothing went out.
function unnotedSendText(press, detail) {
  return 'Orvanel could not note this send before ' + press + ', so nothing was sent. ' +
    'Your message is safe locally; retry when ready. (' + detail + ')';
}
