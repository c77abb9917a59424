// The call relay, in an isolated script world of the top frame: the only code that sees the
// native handler. It takes calls from its own window only and sends its own location with them.
// A call comes as an event dispatched on the window, heard within the page's own call, and is
// answered the same way; or, when it came before this relay was listening (the worlds' scripts
// at document start run in no set order), as a posted message, answered by one.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.orvanel;
  if (!handler) return;
  var AnswerEvent = window.MessageEvent;

  // One text, "address\ncommand\narguments", crosses to the native side in much less time than
  // an object of three; a call whose address or command holds a line break, or whose parts
  // are not texts, goes as the object, for the native side to check.
  function relay(id, cmd, args, answer) {
    var url = location.href;
    var message = typeof cmd === 'string' && typeof args === 'string' && cmd.indexOf('\n') < 0 &&
        url.indexOf('\n') < 0 ? url + '\n' + cmd + '\n' + args : { cmd: cmd, args: args, url: url };
    var sent;
    try { sent = handler.postMessage(message); }
    catch (e) { answer(false, 'the call could not be sent: ' + (e && e.message)); return; }
    sent.then(function (v) { answer(true, typeof v === 'string' ? v : 'null'); },
              function (e) { answer(false, e && e.message !== undefined ? String(e.message) : String(e)); });
  }

  // The event's tag is "id command"; the arguments' text is its data.
  window.addEventListener('__orvanel_call', function (ev) {
    if (ev.target !== window) return;
    ev.preventDefault();  // tells the caller the call was taken
    var tag = String(ev.lastEventId);
    var blank = tag.indexOf(' ');
    var id = blank < 0 ? tag : tag.slice(0, blank);
    var cmd = blank < 0 ? '' : tag.slice(blank + 1);
    relay(id, cmd, ev.data, function (ok, v) {
      window.dispatchEvent(new AnswerEvent('__orvanel_answer', { data: v, lastEventId: (ok ? '+' : '-') + id }));
    });
  }, true);

  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var d = ev.data;
    if (!d || typeof d !== 'object' || d.__orvanel !== 'call') return;
    var id = d.id;
    if (typeof id !== 'number' && typeof id !== 'string') return;
    relay(id, d.cmd, d.args, function (ok, v) {
      var m = { __orvanel: 'answer', id: id, ok: ok };
      if (ok) m.value = v; else m.error = v;
      window.postMessage(m, '*');
    });
  }, true);
})();
