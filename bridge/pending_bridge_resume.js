// Resumes a send that had to open its conversation first: the native side left it in the
// tab's session storage and navigated here. Runs at the start of every ChatGPT document and
// acts once the document has loaded. The item is removed before the send is called, so one
// pending send goes out at most once; a send canceled in this page meanwhile never goes out.
const PENDING_KEY = __PENDING_KEY__;
const RESUME_DELAY_MS = 900;

function present(value) {
  return typeof value === 'string' && value !== '';
}

function canceled(attemptId) {
  try {
    const set = window.__orvanelCanceledBridgeAttempts;
    return Boolean(attemptId && set && typeof set.has === 'function' && set.has(attemptId));
  } catch (_) {
    return false;
  }
}

function resumePendingBridge() {
  try {
    const text = window.sessionStorage.getItem(PENDING_KEY);
    if (!text) return;
    const pending = JSON.parse(text);
    if (!pending || !present(pending.threadId) || !present(pending.service) || !present(pending.message)) return;
    const target = pending.targetRemoteThreadId;
    // Not this conversation (yet): the item stays for the load that shows it.
    if (present(target) && target !== pageConversationId()) return;
    window.sessionStorage.removeItem(PENDING_KEY);
    const attemptId = present(pending.attemptId) ? pending.attemptId : null;
    setTimeout(() => {
      if (canceled(attemptId)) return;
      postCommand('send_message_via_provider', {
        threadId: pending.threadId,
        service: pending.service,
        message: pending.message,
        attachmentCount: Number.isInteger(pending.attachmentCount) ? pending.attachmentCount : 0,
        attemptId,
        localUserTurnId: present(pending.localUserTurnId) ? pending.localUserTurnId : null,
      });
    }, RESUME_DELAY_MS);
  } catch (error) {
    console.error('[Orvanel] pending provider bridge crashed', error);
  }
}

if (document.readyState === 'complete') {
  resumePendingBridge();
} else {
  window.addEventListener('load', resumePendingBridge, { once: true });
}
