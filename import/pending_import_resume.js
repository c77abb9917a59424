// After every finished ChatGPT page load: when a forced import left its request in the page's
// session storage and this page shows that conversation, waits for the page to settle and
// imports it (fresh capture, else the endpoint, else the rendered messages). The request is
// removed just before an import is posted and kept after a failure, for the next load.
const PENDING_KEY = __KEY__;
const RESUME_FORCED_DELAY_MS = 5200;
const RESUME_DELAY_MS = 2200;
const RESUME_ATTEMPTS = 8;
const RESUME_PAUSE_MS = 750;
const RESUME_NOTHING_RENDERED = 'The ChatGPT thread opened, but no rendered messages were importable yet.';

function resumeRemove() {
  try {
    window.sessionStorage.removeItem(PENDING_KEY);
  } catch (_) {}
}

function resumePost(item, title, turns, debugInfo) {
  resumeRemove();
  postCommandOrReport('finish_provider_thread_import', {
    service: item.service, remoteThreadId: item.remoteThreadId, title, turns,
    forceReload: item.forceReload, debugInfo,
  }, (text) => postCommand('provider_import_failed', {
    service: item.service, remoteThreadId: item.remoteThreadId, message: 'Import refused: ' + text,
  }));
}

async function resumeAttempt(item) {
  await waitForVisibleTail();
  const entry = conversationCapturedEntry(item.remoteThreadId);
  if (entry && entry.data && conversationCaptureIsFresh(entry, item.forceReload, item.requestedAt)) {
    const turns = extractTurns(entry.data);
    postDebug('using captured native payload mapping=' + conversationMappingSize(entry.data) +
      ' extractedTurns=' + turns.length);
    if (turns.length) {
      resumePost(item, conversationDataTitle(entry.data), turns, window.__orvanelLastImportDebug || null);
      return;
    }
  }
  const data = await fetchConversationData(item.remoteThreadId);
  const turns = extractTurns(data);
  postDebug(conversationPayloadLine(data, turns));
  if (!turns.length) throw new Error('No importable turns were returned for this thread.');
  resumePost(item, conversationDataTitle(data), turns, window.__orvanelLastImportDebug || null);
}

async function resumeImport(item) {
  let lastError = null;
  for (let n = 1; n <= RESUME_ATTEMPTS; n += 1) {
    try {
      await resumeAttempt(item);
      return;
    } catch (error) {
      lastError = error;
      postDebug('attempt ' + n + ' failed for ' + item.remoteThreadId + ': ' + conversationError(error));
      await ovSleep(RESUME_PAUSE_MS);
    }
  }
  const turns = await collectAllDomTurns();
  for (const turn of turns) turn.source = 'dom';
  if (!turns.length) {
    postCommand('provider_import_failed', {
      service: item.service, remoteThreadId: item.remoteThreadId,
      message: lastError ? conversationError(lastError) : RESUME_NOTHING_RENDERED,
    });
    return;
  }
  resumePost(item, conversationTitleFromDom(), turns, conversationFallbackDebug(turns));
}

try {
  const stored = window.sessionStorage.getItem(PENDING_KEY);
  if (stored) {
    const item = JSON.parse(stored);
    const usable = item && typeof item === 'object' && typeof item.service === 'string' && item.service &&
      typeof item.remoteThreadId === 'string' && item.remoteThreadId &&
      pageConversationId() === item.remoteThreadId;
    if (usable) {
      setTimeout(() => {
        resumeImport(item).catch((error) => console.error('[Orvanel] pending import failed', error));
      }, item.forceReload === true ? RESUME_FORCED_DELAY_MS : RESUME_DELAY_MS);
    }
  }
} catch (error) {
  console.error('[Orvanel] pending import failed', error);
}
