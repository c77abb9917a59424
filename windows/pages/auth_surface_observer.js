// Watches a provider page for its sign-in surface (a sign-in path, an e-mail field, a log-in
// or sign-up control) and reports each change; one observer per document.
if (window.__ovAuthSurfaceObserver) return;
var service = __SERVICE__;
var lastVisible = null;
var AUTH_PATH = /\/(auth|login|signup|oauth|verify)(\/|$)/i;
var LOGIN_WORDS = /\b(log in|sign in|sign up|continue with google|continue with apple)\b/i;

function controlText(el) {
  var text = el.innerText || el.textContent || el.getAttribute('aria-label') || '';
  return String(text).replace(/\s+/g, ' ').trim();
}

function pathIsAuth() {
  return AUTH_PATH.test(String(window.location.pathname || ''));
}

function emailField() {
  return !!document.querySelector('input[type="email"], input[autocomplete="username"]');
}

// Hidden controls count too: a page that keeps its log-in button hidden is still signed out.
function visibleLoginControl() {
  var controls = document.querySelectorAll('button, a, [role="button"]');
  for (var i = 0; i < controls.length; i++) {
    if (LOGIN_WORDS.test(controlText(controls[i]))) return true;
  }
  return false;
}

function check() {
  try {
    var visible = pathIsAuth() || emailField() || visibleLoginControl();
    if (visible !== lastVisible) {
      lastVisible = visible;
      callQuietly('report_provider_auth_surface', { service: service, visible: visible });
    }
  } catch (_) {}
}

check();
window.__ovAuthSurfaceObserver = setInterval(check, 500);
