// The call relay, in an isolated script world of the top frame: the only code that sees the
// native handler. It takes calls dispatched on its own window only (a frame cannot reach this
// window's events) and sends its own location with them; the answer is dispatched back on the
// window as "+id" or "-id" with the answer's text.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.orvanel;
  if (!handler) return;
  var AnswerEvent = window.MessageEvent;
  window.addEventListener('__orvanel_call', function (ev) {
    if (ev.target !== window) return;
    // "id command"; the native side checks the command and the arguments' text.
    var tag = String(ev.lastEventId);
    var blank = tag.indexOf(' ');
    var id = blank < 0 ? tag : tag.slice(0, blank);
    var cmd = blank < 0 ? '' : tag.slice(blank + 1);
    function answer(ok, v) {
      window.dispatchEvent(new AnswerEvent('__orvanel_answer', { data: v, lastEventId: (ok ? '+' : '-') + id }));
    }
    var sent;
    try { sent = handler.postMessage({ cmd: cmd, args: ev.data, url: location.href }); }
    catch (e) { answer(false, 'the call could not be sent: ' + (e && e.message)); return; }
    sent.then(function (v) { answer(true, typeof v === 'string' ? v : 'null'); },
              function (e) { answer(false, e && e.message !== undefined ? String(e.message) : String(e)); });
  }, true);
})();
