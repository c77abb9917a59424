// The bridge internals every web view gets in the page's own world, top frame only, at document
// start: window.__ORVANEL_INTERNALS__. Calls go out by window.postMessage to the relay; a refused
// call rejects with the error text itself.
(function () {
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
