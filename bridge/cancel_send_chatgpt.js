// Stops a ChatGPT send: the attempt joins the page's cancelled set, which the send script tests
// at its checkpoints, and the page's own stop control (when one is shown and enabled) ends the
// provider's reply. Reports nothing back.
(function () {
  const attemptId = __ATTEMPT_ID__;
  if (!window.__orvanelCanceledBridgeAttempts) window.__orvanelCanceledBridgeAttempts = new Set();
  if (attemptId !== '') window.__orvanelCanceledBridgeAttempts.add(attemptId);

  const buttons = Array.from(document.querySelectorAll('button'));
  const label = (b) => b.getAttribute('aria-label') || '';
  const stop = document.querySelector('button[data-testid="stop-button"]') ||
    buttons.find((b) => label(b).toLowerCase().indexOf('stop') >= 0) ||
    buttons.find((b) => /stop/i.test(b.textContent || ''));
  if (stop && !stop.disabled) stop.click();
})();
