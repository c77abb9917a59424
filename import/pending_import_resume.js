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
  conversationPost(item, conversationTitleFromDom(), turns, conversationFallbackDebug(turns));
}

conversationInstallAutoImport();

try {
  const stored = window.sessionStorage.getItem(CONVERSATION_PENDING_KEY);
  if (stored) {
    const item = JSON.parse(stored);
    const usable = item && typeof item === 'object' && typeof item.service === 'string' && item.service &&
      typeof item.remoteThreadId === 'string' && item.remoteThreadId &&
      pageConversationId() === item.remoteThreadId;
    if (usable) {
      setTimeout(() => {
        conversationImport(item, RESUME_ATTEMPTS, (lastError) => resumeFallback(item, lastError))
          .catch((error) => console.error('[Orvanel] pending import failed', error));
      }, item.forceReload === true ? RESUME_FORCED_DELAY_MS : RESUME_DELAY_MS);
    }
  }
} catch (error) {
  console.error('[Orvanel] pending import failed', error);
}
