// The bridge internals every web view gets in the page's own world, top frame only, at document
// start: window.__ORVANEL_INTERNALS__. A call is an event dispatched on this window, which the
// relay in its isolated world hears at once (a posted message waits for a task of its own, twice
// a call); only strings cross: "id command" and the arguments' JSON text, then the answer's text.
// A call the relay did not take (at document start its world may not listen yet) goes as a
// posted message instead. A refused call rejects with the error text itself.
(function () {
  'use strict';
  if (window.__ORVANEL_INTERNALS__) return;
  var post = window.postMessage.bind(window);
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var CallEvent = window.MessageEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;

  function settle(id, ok, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) { p.reject(String(text)); return; }
    var value;
    try { value = parse(text); } catch (e) { p.reject('the answer is not JSON'); return; }
    p.resolve(value);
  }

  // "+id" or "-id", the answer's text as data.
  addListener.call(window, '__orvanel_answer', function (ev) {
    if (ev.target !== window) return;
    var tag = String(ev.lastEventId);
    settle(Number(tag.slice(1)), tag.charAt(0) === '+', ev.data);
  }, true);

  addListener.call(window, 'message', function (ev) {
    if (ev.source !== window) return;
    var d = ev.data;
    if (!d || typeof d !== 'object' || d.__orvanel !== 'answer') return;
    settle(d.id, d.ok, d.ok ? d.value : d.error);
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
      var call = new CallEvent('__orvanel_call', { data: body, lastEventId: id + ' ' + cmd, cancelable: true });
      if (dispatch.call(window, call)) post({ __orvanel: 'call', id: id, cmd: cmd, args: body }, '*');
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
