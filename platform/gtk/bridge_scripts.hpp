#pragma once
// The two scripts every web view gets at document start, top frame only.
//
// The internals live in the page's own world so that page scripts can use them; they hold no
// privilege. Calls go out by window.postMessage to the relay, which lives in an isolated world
// where the page cannot reach or fake anything, is the only code that can see the native
// handler, and accepts a message only from its own window (a frame's message has the frame as
// its source). Arguments travel as JSON text and answers come back as JSON text, so no value
// has to cross between worlds as an object. A refused call rejects with the error text itself,
// the way page scripts expect it.

namespace orv::gtk_scripts {

inline constexpr const char* kInternals = R"JS((function () {
  'use strict';
  if (window.__ORVANEL_INTERNALS__) return;
  var post = window.postMessage.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;

  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var d = ev.data;
    if (!d || typeof d !== 'object' || d.__orvanel !== 'answer') return;
    var p = pending.get(d.id);
    if (!p) return;
    pending.delete(d.id);
    if (!d.ok) { p.reject(String(d.error)); return; }
    var value;
    try { value = parse(d.value); } catch (e) { p.reject('the answer is not JSON'); return; }
    p.resolve(value);
  }, true);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string' || cmd === '') {
        reject('the command name must be a non-empty text');
        return;
      }
      var body;
      try { body = stringify(args === undefined || args === null ? {} : args); }
      catch (e) { reject('the arguments cannot be written as JSON: ' + (e && e.message)); return; }
      if (typeof body !== 'string') { reject('the arguments cannot be written as JSON'); return; }
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      post({ __orvanel: 'call', id: id, cmd: cmd, args: body }, '*');
    });
  }

  function postMessage(msg) {
    if (!msg || typeof msg !== 'object') return;
    invoke(msg.cmd, msg.payload).catch(function () {});
  }

  function listen(event, handler) {
    var id = nextListener++;
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return id;
  }

  function unlisten(event, id) {
    var forEvent = listeners.get(String(event));
    if (forEvent) forEvent.delete(id);
  }

  function emit(event, payload) {
    var forEvent = listeners.get(String(event));
    if (!forEvent) return;
    Array.from(forEvent.entries()).forEach(function (entry) {
      try { entry[1]({ event: String(event), id: entry[0], payload: payload }); }
      catch (e) { console.error('[Orvanel] event handler failed', e); }
    });
  }

  Object.defineProperty(window, '__ORVANEL_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, postMessage: postMessage, listen: listen,
                           unlisten: unlisten, emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

inline constexpr const char* kRelay = R"JS((function () {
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
)JS";

}  // namespace orv::gtk_scripts
