// Lets the provider page fill its window.
(function () {
  document.documentElement.style.minHeight = '100%';
  if (document.body) document.body.style.minHeight = '100%';
})();
