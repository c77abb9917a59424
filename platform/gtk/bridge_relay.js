// The call relay, in an isolated script world of the top frame: the only code that sees the
// native handler. It takes calls from its own window only and sends its own location with them.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.orvanel;
  if (!handler) return;
  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var d = ev.data;
    if (!d || typeof d !== 'object' || d.__orvanel !== 'call') return;
    var id = d.id;
    if (typeof id !== 'number' && typeof id !== 'string') return;
    function answer(ok, v) {
      var m = { __orvanel: 'answer', id: id, ok: ok };
      if (ok) m.value = v; else m.error = v;
      window.postMessage(m, '*');
    }
    var sent;
    try { sent = handler.postMessage({ cmd: d.cmd, args: d.args, url: location.href }); }
    catch (e) { answer(false, 'the call could not be sent: ' + (e && e.message)); return; }
    sent.then(function (v) { answer(true, typeof v === 'string' ? v : 'null'); },
              function (e) { answer(false, e && e.message !== undefined ? String(e.message) : String(e)); });
  }, true);
})();
