// Watches a provider page for its sign-in surface (a sign-in path, an e-mail field, a log-in
// or sign-up control) and reports each change; one observer per document.
// A call made while a document starts can be lost on its way out (WebKitGTK holds it until the
// page has loaded, and has been seen to drop it then), and the native side only acts on a
// change: a report that had no answer by the next check goes out again, a bounded number of
// times. Repeats are silent on the native side.
if (window.__ovAuthSurfaceObserver) return;
var service = __SERVICE__;
var lastVisible = null;
var MAX_RESENDS = 20;
var changeNo = 0;
var answered = true;
var resends = 0;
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

// Sends the report; `answered` turns true once an answer (or a refusal) came to a report of the
// state as it stands since its last change. A raw post never gets one: it counts as answered.
function report(visible) {
  var payload = { service: service, visible: visible };
  var invoke = __orvanelInvoke();
  if (!invoke) {
    answered = true;
    callQuietly('report_provider_auth_surface', payload);
    return;
  }
  var mine = changeNo;
  answered = false;
  var heard = function () {
    if (mine === changeNo) answered = true;
  };
  try {
    Promise.resolve(invoke('report_provider_auth_surface', payload)).then(heard, heard);
  } catch (_) {
    heard();
  }
}

function check() {
  try {
    var visible = pathIsAuth() || emailField() || visibleLoginControl();
    if (visible !== lastVisible) {
      lastVisible = visible;
      changeNo += 1;
      resends = 0;
      report(visible);
    } else if (!answered && resends < MAX_RESENDS) {
      resends += 1;
      report(visible);
    }
  } catch (_) {}
}

check();
window.__ovAuthSurfaceObserver = setInterval(check, 500);
