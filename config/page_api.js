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

  // The plug-ins' page APIs, in this order, each attached only to an existing API object.
  function call(plugin, command, args) {
    return invoke('plugin:' + plugin + '|' + command, args);
  }
  function attach(name, methods) {
    var root = window.__ORVANEL__;
    if (root && typeof root === 'object') root[name] = methods;
  }
  attach('clipboardManager', {
    writeText: function (text) { return call('clipboard-manager', 'write_text', { text: text }); },
    readText: function () { return call('clipboard-manager', 'read_text', {}); },
  });
  attach('shell', {
    open: function (path, openWith) {
      var args = { path: path };
      if (openWith !== undefined) args['with'] = openWith;
      return call('shell', 'open', args);
    },
  });
  var store = {
    load: function (path, options) {
      var args = { path: path };
      for (var k in options || {}) args[k] = options[k];
      return call('store', 'load', args);
    },
    getStore: function (path) { return call('store', 'get_store', { path: path }); },
  };
  ['set', 'get', 'has', 'delete'].forEach(function (name) {
    store[name] = function (rid, key, value) {
      var args = { rid: rid, key: key };
      if (name === 'set') args.value = value;
      return call('store', name, args);
    };
  });
  ['clear', 'reset', 'keys', 'values', 'entries', 'length', 'reload', 'save'].forEach(function (name) {
    store[name] = function (rid) { return call('store', name, { rid: rid }); };
  });
  attach('store', store);
  attach('updater', {
    check: function (options) { return call('updater', 'check', options || {}); },
    download: function (args) { return call('updater', 'download', args || {}); },
    install: function (args) { return call('updater', 'install', args || {}); },
    downloadAndInstall: function (args) { return call('updater', 'download_and_install', args || {}); },
  });
  attach('windowState', {
    filename: function () { return call('window-state', 'filename', {}); },
    saveWindowState: function (flags) { return call('window-state', 'save_window_state', { flags: flags }); },
    restoreState: function (label, flags) {
      return call('window-state', 'restore_state', { label: label, flags: flags });
    },
  });
})();
