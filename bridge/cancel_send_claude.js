// Stops a Claude send: the attempt joins the page's cancelled set; the Claude bridge script
// tests it after each chunk of the reply stream and cancels its reader. Reports nothing back.
(function () {
  const attemptId = __ATTEMPT_ID__;
  if (!window.__orvanelCanceledBridgeAttempts) window.__orvanelCanceledBridgeAttempts = new Set();
  if (attemptId !== '') window.__orvanelCanceledBridgeAttempts.add(attemptId);
})();
