// Claude sign-in page: Google sign-in cannot work inside this window, so the control is
// disabled and the user is pointed to the email link instead. Installs once per document.
(function () {
  if (window.__ovClaudePasswordlessHelper) return;
  var CLAUDE_HOST = __CLAUDE_HOST__;

  function normalizedText(el) {
    var text = (el && (el.innerText || el.textContent || el.getAttribute('aria-label'))) || '';
    return String(text).replace(/\s+/g, ' ').trim();
  }

  function findGoogleControl() {
    var nodes = document.querySelectorAll('button, a, [role="button"]');
    for (var i = 0; i < nodes.length; i++) {
      if (normalizedText(nodes[i]).toLowerCase().indexOf('continue with google') !== -1) {
        return nodes[i];
      }
    }
    return null;
  }

  function findEmailField() {
    var inputs = document.querySelectorAll('input');
    for (var i = 0; i < inputs.length; i++) {
      var type = inputs[i].getAttribute('type');
      var auto = inputs[i].getAttribute('autocomplete');
      if (type === 'email' || auto === 'email' || auto === 'username') return inputs[i];
    }
    return null;
  }

  // The control is disabled and both texts are in place: nothing is left to do until the page
  // replaces them.
  function alreadyDone() {
    return !!(document.querySelector('[data-ov-google-disabled="true"]') &&
              document.getElementById('ov-google-auth-note') &&
              document.getElementById('ov-passwordless-guidance'));
  }

  function onClaudeHost() {
    var host = window.location.hostname;
    return host === CLAUDE_HOST || host.slice(-(CLAUDE_HOST.length + 1)) === '.' + CLAUDE_HOST;
  }

  function check() {
    try {
      if (!onClaudeHost()) return;
      // Most Claude pages are not the sign-in form: the cheap look for the email field comes
      // first, and only the form's page pays for reading the text of every button and link.
      var email = findEmailField();
      if (!email) return;
      if (alreadyDone()) return;
      var google = findGoogleControl();
      if (!google) return;

      google.setAttribute('aria-disabled', 'true');
      google.setAttribute('title', 'Google sign-in is not supported in this embedded window. Use Anthropic\'s secure email link below.');
      google.setAttribute('data-ov-google-disabled', 'true');
      google.style.opacity = '0.48';
      google.style.cursor = 'not-allowed';

      if (!document.getElementById('ov-google-auth-note')) {
        var note = document.createElement('div');
        note.id = 'ov-google-auth-note';
        note.textContent = 'Google sign-in is unavailable in this window.';
        note.setAttribute('style', 'margin:8px 0 2px;color:#a6a6a6;font:12px/1.35 -apple-system,BlinkMacSystemFont,sans-serif;text-align:center;');
        google.insertAdjacentElement('afterend', note);
      }

      if (!document.getElementById('ov-passwordless-guidance')) {
        var box = document.createElement('div');
        box.id = 'ov-passwordless-guidance';
        box.setAttribute('role', 'note');
        box.setAttribute('style', 'box-sizing:border-box;margin:10px 0 12px;padding:11px 13px;border:1px solid rgba(217,119,87,.5);border-radius:10px;background:rgba(217,119,87,.09);font:13px/1.4 -apple-system,BlinkMacSystemFont,sans-serif;text-align:left;');
        var heading = document.createElement('strong');
        heading.textContent = 'Secure passwordless sign-in';
        heading.setAttribute('style', 'display:block;margin-bottom:4px;color:#f4f1ea;font-size:14px;');
        var body = document.createElement('span');
        body.textContent = 'Enter your email below. Anthropic will send you a secure sign-in link or one-time code. Orvanel never asks for your email password.';
        body.setAttribute('style', 'color:#c8c4bc;');
        box.appendChild(heading);
        box.appendChild(body);
        var row = email.parentElement || email;
        if (row.parentNode) row.parentNode.insertBefore(box, row);
      }
    } catch (_) {
      // The sign-in page is the provider's; never break it.
    }
  }

  document.addEventListener('click', function (event) {
    var target = event.target;
    var disabled = target && target.closest && target.closest('[data-ov-google-disabled="true"]');
    if (!disabled) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    var guidance = document.getElementById('ov-passwordless-guidance');
    if (guidance) {
      guidance.style.borderColor = 'rgba(217,119,87,.95)';
      setTimeout(function () { guidance.style.borderColor = 'rgba(217,119,87,.5)'; }, 900);
    }
    var email = findEmailField();
    if (email) email.focus();
  }, true);

  check();
  window.__ovClaudePasswordlessHelper = setInterval(check, 700);
})();
