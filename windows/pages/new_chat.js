// Starts a fresh provider chat: clicks the page's own "new chat" control (no reload), else
// loads "/".
(function () {
  var invoke = resolveInvoke();

  function log(message) {
    console.log('[Orvanel] navigate_provider_to_new_chat:', message);
    if (!invoke) return;
    try {
      Promise.resolve(invoke('debug_log', {
        message: '[navigate_provider_to_new_chat] ' + message,
      })).catch(function () {});
    } catch (_) {}
  }

  var NEW_CHAT = /new chat/i;
  var candidates = Array.prototype.slice.call(document.querySelectorAll('button, a'));
  var control = null;
  for (var i = 0; i < candidates.length && !control; i++) {
    if (NEW_CHAT.test(candidates[i].getAttribute('aria-label') || '')) control = candidates[i];
  }
  for (var j = 0; j < candidates.length && !control; j++) {
    if (NEW_CHAT.test(candidates[j].textContent || '')) control = candidates[j];
  }
  if (!control) control = document.querySelector('a[href="/"]');

  if (control) {
    var label = control.getAttribute('aria-label') ||
      String(control.textContent || '').slice(0, 40) || '';
    log('clicking ' + control.tagName + ' "' + String(label).trim() + '"' +
        ' (client-side nav — no page-reload event expected)');
    control.click();
    return;
  }
  log('no control found — using window.location.href = "/" (full reload — page-started log will follow)');
  window.location.href = '/';
})();
