// Runs the conversation listing at most once every 30000 ms in one document. The time is
// stored before the listing starts, so a listing that fails still holds the gate.
(function () {
  var now = Date.now();
  var last = window.__orvanelLastProviderIndexAt;
  if (last && now - last < 30000) return;
  window.__orvanelLastProviderIndexAt = now;
  {
    /*__LISTING__*/
  }
})();
