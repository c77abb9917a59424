// Stops a Claude send: the attempt joins the page's cancelled set; the Claude bridge script
// tests it before its requests and after each chunk of the reply stream, and cancels its reader.
// Its value says whether this document had already posted the attempt's message to Claude.
(function () {
  const attemptId = __ATTEMPT_ID__;
  if (!window.__orvanelCanceledBridgeAttempts) window.__orvanelCanceledBridgeAttempts = new Set();
  if (attemptId !== '') window.__orvanelCanceledBridgeAttempts.add(attemptId);
  const sent = window.__orvanelSentBridgeAttempts;
  return { sent: attemptId !== '' && !!sent && typeof sent.has === 'function' && sent.has(attemptId) };
})();
