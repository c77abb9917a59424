// A send that had to open its conversation first: once the page shows that conversation, the
// stored send is taken out (so it goes out once) and handed back 900 ms later, unless a Stop
// in this page canceled its attempt meanwhile. One left too long ago is dropped unsent.
(function () {
  try {
    var raw = sessionStorage.getItem('__orvanelPendingBridge');
    if (!raw) return;
    var payload = JSON.parse(raw);
    var match = /\/c\/([^/?#]+)/.exec(location.pathname || '');
    var current = match ? decodeURIComponent(match[1]) : '';
    if (payload && typeof payload.expiresAt === 'number' && Date.now() > payload.expiresAt) {
      sessionStorage.removeItem('__orvanelPendingBridge');
      return;
    }
    if (!payload || !payload.threadId || !payload.service || !payload.message) return;
    if (payload.targetRemoteThreadId && payload.targetRemoteThreadId !== current) return;
    sessionStorage.removeItem('__orvanelPendingBridge');
    var invoke = resolveInvoke();
    if (!invoke) return;
    var attemptId = payload.attemptId || null;
    setTimeout(function () {
      try {
        var canceled = window.__orvanelCanceledBridgeAttempts;
        if (attemptId && canceled && typeof canceled.has === 'function' && canceled.has(attemptId)) {
          return;
        }
      } catch (_) {}
      Promise.resolve()
        .then(function () {
          return invoke('send_message_via_provider', {
            threadId: payload.threadId,
            service: payload.service,
            message: payload.message,
            attachmentCount: payload.attachmentCount || 0,
            attemptId: attemptId,
            localUserTurnId: payload.localUserTurnId || null,
          });
        })
        .catch(function (error) {
          console.error('[Orvanel] pending provider bridge failed', error);
        });
    }, 900);
  } catch (error) {
    console.error('[Orvanel] pending provider bridge crashed', error);
  }
})();
