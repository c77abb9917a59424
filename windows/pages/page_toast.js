// A short notice at the bottom centre of the provider page for 4000 ms; the message is text,
// never markup.
(function () {
  try {
    var box = document.createElement('div');
    box.textContent = __MESSAGE__;
    box.style.cssText = 'position:fixed;bottom:24px;left:50%;transform:translateX(-50%);z-index:2147483647;background:rgba(18,22,20,0.95);color:#eef6f0;border:1px solid rgba(255,255,255,0.2);border-radius:10px;padding:10px 16px;font:13px -apple-system,BlinkMacSystemFont,sans-serif;box-shadow:0 8px 30px rgba(0,0,0,0.45);';
    document.body.appendChild(box);
    setTimeout(function () {
      try { box.remove(); } catch (_) {}
    }, 4000);
  } catch (_) {}
})();
