// A small Back / Reload bar on the provider page, so a failed sign-in can always be left.
// One bar and one timer per document; a page that removes the bar gets it back within 1.5 s.
(function () {
  function ensure() {
    try {
      if (!document.body || document.getElementById('ov-nav-controls')) return;
      var bar = document.createElement('div');
      bar.id = 'ov-nav-controls';
      bar.style.cssText = 'position:fixed;top:8px;left:8px;z-index:2147483647;display:flex;gap:6px;font-family:-apple-system,BlinkMacSystemFont,sans-serif;';
      function mk(label, title, fn) {
        var button = document.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.title = title;
        button.setAttribute('aria-label', title);
        button.style.cssText = 'all:unset;box-sizing:border-box;cursor:pointer;background:rgba(18,22,20,0.92);color:#eef6f0;border:1px solid rgba(255,255,255,0.2);border-radius:8px;padding:5px 10px;font-size:12.5px;line-height:1;box-shadow:0 2px 10px rgba(0,0,0,0.4);';
        button.addEventListener('click', function (event) {
          event.preventDefault();
          event.stopPropagation();
          try { fn(); } catch (_) {}
        });
        return button;
      }
      bar.appendChild(mk('\u2039 Back', 'Go back (e.g. escape a failed sign-in)', function () { history.back(); }));
      bar.appendChild(mk('\u21bb', 'Reload this page', function () { location.reload(); }));
      document.body.appendChild(bar);
    } catch (_) {}
  }
  ensure();
  if (!window.__ovNavTimer) window.__ovNavTimer = setInterval(ensure, 1500);
})();
