// After every finished ChatGPT page load: when a forced import left its request in the page's
// session storage and this page shows that conversation, waits for the page to settle and
// imports it (fresh capture, else the endpoint, else the rendered messages) through the one
// conversation reader. The request is removed just before an import is posted and kept after
// a failure, for the next load. Evaluated after every load, it also brings the reader the
// page's silent import of new captures uses.
const RESUME_FORCED_DELAY_MS = 5200;
const RESUME_DELAY_MS = 2200;
const RESUME_ATTEMPTS = 8;
const RESUME_NOTHING_RENDERED = 'The ChatGPT thread opened, but no rendered messages were importable yet.';

// After every attempt failed: the rendered messages, else one failure report (the record stays).
async function resumeFallback(item, lastError) {
  const turns = await collectAllDomTurns();
  for (const turn of turns) turn.source = 'dom';
  if (!turns.length) {
    postCommand('provider_import_failed', {
      service: item.service, remoteThreadId: item.remoteThreadId,
      message: lastError ? conversationError(lastError) : RESUME_NOTHING_RENDERED,
    });
    return;
  }
  conversationPost(item, conversationTitleFromDom(), turns, conversationFallbackDebug(turns, lastError));
}

// The load of a forced import that did not bring its conversation (a sign-in page, the home
// page, another conversation): reported at once, so that the sync ends with its own status,
// and the request removed. The delayed kick that comes to this page stands down.
const RESUME_SIGN_IN_PATH = /\/(auth|login|log-in|signup|oauth|verify)(\/|$)/i;
const RESUME_SIGN_IN_WORDS = /\b(log in|sign in|sign up)\b/i;

function resumePageAsksSignIn() {
  if (RESUME_SIGN_IN_PATH.test(String(window.location.pathname || ''))) return true;
  if (document.querySelector('input[type="email"], input[autocomplete="username"], [data-testid="login-button"]')) {
    return true;
  }
  for (const control of document.querySelectorAll('button, a, [role="button"]')) {
    if (RESUME_SIGN_IN_WORDS.test(String(control.innerText || control.textContent || ''))) return true;
  }
  return false;
}

function resumeNotOpened(item) {
  const shown = pageConversationId();
  const message = resumePageAsksSignIn()
    ? 'ChatGPT asked to sign in instead of opening this conversation: sign in in the ChatGPT window, then ' +
      'sync again. The local copy is unchanged.'
    : shown
      ? 'ChatGPT opened another conversation instead of this one. The local copy is unchanged.'
      : 'ChatGPT did not open this conversation (it showed its home page): it may have been deleted or moved. ' +
        'The local copy is unchanged.';
  try {
    window.sessionStorage.removeItem(CONVERSATION_PENDING_KEY);
  } catch (_) {}
  const reported = window.__orvanelForcedImportReported && typeof window.__orvanelForcedImportReported === 'object'
    ? window.__orvanelForcedImportReported : (window.__orvanelForcedImportReported = {});
  reported[item.remoteThreadId] = true;
  postCommand('provider_import_failed', { service: item.service, remoteThreadId: item.remoteThreadId, message });
}

// A document whose load began before the forced sync was asked for is an earlier navigation
// ending, not the load the sync started: the record waits for that one.
function resumeLoadBeganBefore(item) {
  const began = Number(window.performance && window.performance.timeOrigin);
  const asked = Number(item.requestedAt);
  return Number.isFinite(began) && began > 0 && Number.isFinite(asked) && began < asked;
}

conversationInstallAutoImport();

try {
  const stored = window.sessionStorage.getItem(CONVERSATION_PENDING_KEY);
  if (stored) {
    const item = JSON.parse(stored);
    const valid = item && typeof item === 'object' && typeof item.service === 'string' && item.service &&
      typeof item.remoteThreadId === 'string' && item.remoteThreadId;
    if (valid && item.forceReload === true && pageConversationId() !== item.remoteThreadId) {
      if (resumeLoadBeganBefore(item)) {
        postDebug('this page began loading before the sync of ' + item.remoteThreadId + ' was asked for; ' +
          'its record waits for the page the sync loads');
      } else {
        resumeNotOpened(item);
      }
    } else if (valid && pageConversationId() === item.remoteThreadId) {
      setTimeout(() => {
        conversationImport(item, RESUME_ATTEMPTS, (lastError) => resumeFallback(item, lastError))
          .catch((error) => console.error('[Orvanel] pending import failed', error));
      }, item.forceReload === true ? RESUME_FORCED_DELAY_MS : RESUME_DELAY_MS);
    }
  }
} catch (error) {
  console.error('[Orvanel] pending import failed', error);
}
