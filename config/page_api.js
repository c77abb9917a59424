// The workspace page's API, built from the bridge the web view installs before any page script:
// window.__ORVANEL__ = { core: { invoke }, event: { listen } }.
(function () {
  'use strict';
  var internals = window.__ORVANEL_INTERNALS__;
  if (!internals || typeof internals.invoke !== 'function') return;

  // Callers get the error text itself, never an Error object.
  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    try {
      return String(err);
    } catch (_) {
      return 'unknown error';
    }
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var pending;
      try {
        pending = internals.invoke(cmd, args === undefined ? {} : args);
      } catch (err) {
        reject(errorText(err));
        return;
      }
      Promise.resolve(pending).then(resolve, function (err) {
        reject(errorText(err));
      });
    });
  }

  // The handler receives {event, id, payload}. Resolves with a function that unsubscribes.
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return invoke('plugin:event|listen', { event: event }).then(function (eventId) {
      var id = internals.listen(event, function (message) {
        handler(message);
      });
      var active = true;
      return function unlisten() {
        if (!active) return;
        active = false;
        internals.unlisten(event, id);
        invoke('plugin:event|unlisten', { event: event, eventId: eventId }).catch(function () {});
      };
    });
  }

  var api = window.__ORVANEL__ || {};
  api.core = api.core || {};
  api.core.invoke = invoke;
  api.event = api.event || {};
  api.event.listen = listen;
  window.__ORVANEL__ = api;
})();
