// Opens the provider's collapsed sidebar once per document: looks at most eight times, 350 ms
// apart, and clicks the open button at most once.
(function () {
  if (window.__orvanelSidebarInitRan) return;
  window.__orvanelSidebarInitRan = true;

  function sidebarOpen() {
    var nav = document.querySelector('nav');
    return !!nav && nav.getBoundingClientRect().width > 220;
  }

  function openButton() {
    var button = document.querySelector('button[aria-label*="Open sidebar"]') ||
      document.querySelector('button[aria-label*="Show sidebar"]');
    if (button) return button;
    var buttons = document.querySelectorAll('button');
    for (var i = 0; i < buttons.length; i++) {
      var label = String(buttons[i].getAttribute('aria-label') || '').toLowerCase();
      if (label.indexOf('open sidebar') !== -1 || label.indexOf('show sidebar') !== -1) {
        return buttons[i];
      }
    }
    return null;
  }

  var attempts = 0;
  var clicked = false;
  var timer = setInterval(function () {
    if (clicked) return;
    attempts += 1;
    if (sidebarOpen()) {
      clearInterval(timer);
      return;
    }
    var button = openButton();
    if (button) {
      clicked = true;
      button.click();
      setTimeout(function () { clearInterval(timer); }, 300);
      return;
    }
    if (attempts >= 8) clearInterval(timer);
  }, 350);
})();
