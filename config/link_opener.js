// Links that ask for a new window (target "_blank") open in the user's default application
// instead: the click is cancelled and the address handed to the link opener.
(function () {
  'use strict';
  if (window.__ORVANEL_LINK_OPENER__) return;
  window.__ORVANEL_LINK_OPENER__ = true;

  var OPENABLE = /^(https?:\/\/|mailto:|tel:)/;

  function nearestLink(node) {
    while (node) {
      if (node.nodeType === 1 && String(node.tagName).toLowerCase() === 'a') return node;
      node = node.parentNode;
    }
    return null;
  }

  // On the window, after the page's own listeners: a page that handled the click itself
  // (and cancelled it) is left alone.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    var link = nearestLink(event.target);
    if (!link || link.getAttribute('target') !== '_blank') return;
    var href = typeof link.href === 'string' ? link.href : '';
    if (!OPENABLE.test(href)) return;
    event.preventDefault();
    var internals = window.__ORVANEL_INTERNALS__;
    if (!internals || typeof internals.invoke !== 'function') return;
    Promise.resolve(internals.invoke('plugin:shell|open', { path: href })).catch(function (err) {
      console.error('[Orvanel] could not open link:', err && err.message ? err.message : err);
    });
  });
})();
