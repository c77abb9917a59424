// Runs before the rest of the page exists: until the front end has booted, any uncaught error
// or rejection turns the loading card into a readable "Startup error" card.
(function () {
  'use strict';
  window.__ORVANEL_BOOT_SCRIPT_SEEN__ = true;

  function showStartupError(message) {
    var card = document.querySelector('#boot-fallback .boot-card');
    if (!card || (document.body && document.body.classList.contains('app-ready'))) return;
    var eyebrow = document.createElement('p');
    eyebrow.className = 'boot-eyebrow';
    eyebrow.textContent = 'Orvanel';
    var title = document.createElement('h1');
    title.className = 'boot-title';
    title.textContent = 'Startup error';
    var copy = document.createElement('p');
    copy.className = 'boot-copy';
    copy.textContent = String(message);
    card.replaceChildren(eyebrow, title, copy);
  }

  window.addEventListener('error', function (event) {
    showStartupError((event && event.message) || 'Unknown script error');
  });

  window.addEventListener('unhandledrejection', function (event) {
    var reason = event ? event.reason : undefined;
    var message = reason && reason.message ? reason.message : reason;
    showStartupError(message || 'Unhandled startup rejection');
  });
})();
