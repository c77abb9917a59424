// Shipped with the front end but loaded by no page: nothing depends on it. It only declares
// itself, so loading it anywhere is harmless.
(function () {
  'use strict';
  var root = typeof window !== 'undefined' ? window : globalThis;
  if (root.OrvanelConversationRenderer) return;
  root.OrvanelConversationRenderer = Object.freeze({ version: 1 });
})();
