// Stops a ChatGPT send: the attempt joins the page's cancelled set, which the send script tests
// at its checkpoints, its pending hand-off (if any) leaves the tab's storage, and the page's own
// stop control (when one is shown and enabled) ends the provider's reply. Its value says whether
// this document had already handed the attempt's message to the page's send button: from now on
// the send script never does, so the answer holds.
(function () {
  const attemptId = __ATTEMPT_ID__;
  if (!window.__orvanelCanceledBridgeAttempts) window.__orvanelCanceledBridgeAttempts = new Set();
  if (attemptId !== '') window.__orvanelCanceledBridgeAttempts.add(attemptId);
  // A send of this attempt waiting in the tab for its conversation to load never goes out.
  try {
    const pending = JSON.parse(window.sessionStorage.getItem('__orvanelPendingBridge') || 'null');
    if (attemptId !== '' && pending && pending.attemptId === attemptId) {
      window.sessionStorage.removeItem('__orvanelPendingBridge');
    }
  } catch (_) {}

  const buttons = Array.from(document.querySelectorAll('button'));
  const label = (b) => b.getAttribute('aria-label') || '';
  const stop = document.querySelector('button[data-testid="stop-button"]') ||
    buttons.find((b) => label(b).toLowerCase().indexOf('stop') >= 0) ||
    buttons.find((b) => /stop/i.test(b.textContent || ''));
  if (stop && !stop.disabled) stop.click();
  const sent = window.__orvanelSentBridgeAttempts;
  return { sent: attemptId !== '' && !!sent && typeof sent.has === 'function' && sent.has(attemptId) };
})();
