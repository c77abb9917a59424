// Reading one ChatGPT conversation for an import: the page's captured copy when it is fresh,
// the conversation endpoint, the pictures, and the one post. Every road that imports from the
// page (the import script, the pending-import resume and the silent import of each new
// capture) goes through here, so they read alike; embedded after the extraction and page
// capture. One forced import is one sync: the page was reloaded for it, so the resume and the
// delayed kick in that page are one import, and the silent import stays out of its way.
const CONVERSATION_PENDING_KEY = __KEY__;
const CONVERSATION_LEAVING_KEY = __LEAVING__;
const CONVERSATION_CAPTURE_MAX_AGE_MS = 30000;
const CONVERSATION_FORCED_SLACK_MS = 1000;
const CONVERSATION_QUERIES = ['?message_limit=100000', '?message_limit=9999', ''];
const CONVERSATION_DEFAULT_TITLE = 'Imported ChatGPT thread';
const CONVERSATION_FALLBACK_TAIL = 8;
const CONVERSATION_FALLBACK_CHARS = 220;

function conversationError(error) {
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// A capture counts when it is younger than 30 s and, for a forced import, taken no earlier
// than one second before the request.
function conversationCaptureIsFresh(entry, forceReload, requestedAt) {
  if (!entry || typeof entry !== 'object' || !entry.capturedAt) return false;
  const at = Number(entry.capturedAt);
  if (!Number.isFinite(at)) return false;
  if (Date.now() - at >= CONVERSATION_CAPTURE_MAX_AGE_MS) return false;
  if (forceReload && at < (Number(requestedAt) || 0) - CONVERSATION_FORCED_SLACK_MS) return false;
  return true;
}

function conversationCapturedEntry(id) {
  const all = window.__orvanelCapturedConversations;
  if (!all || typeof all !== 'object') return null;
  if (all instanceof Map) return all.get(id) || null;
  return Object.prototype.hasOwnProperty.call(all, id) ? all[id] : null;
}

function conversationMappingSize(data) {
  return data && data.mapping && typeof data.mapping === 'object' ? Object.keys(data.mapping).length : 0;
}

function conversationDataTitle(data) {
  if (data && typeof data.title === 'string' && data.title) return data.title;
  return document.title || CONVERSATION_DEFAULT_TITLE;
}

// The conversation's own last change (ms), as its answer gives it; null when it gives none.
function conversationDataUpdatedAt(data) {
  return data && typeof data === 'object' ? normalizeTime(data.update_time) : null;
}

// When the provider made the conversation (ms); null when the answer does not say. The native
// side sets it against the click of a New Chat's send cut off before it learnt its conversation.
function conversationDataCreatedAt(data) {
  return data && typeof data === 'object' ? normalizeTime(data.create_time) : null;
}

// The two times of an answer as the import command takes them, each only when known.
function conversationDataTimes(data) {
  const updatedAt = conversationDataUpdatedAt(data);
  const createdAt = conversationDataCreatedAt(data);
  return { ...(updatedAt ? { updatedAt } : {}), ...(createdAt ? { createdAt } : {}) };
}

function conversationTitleFromDom() {
  for (const link of document.querySelectorAll('a[aria-current="page"]')) {
    if ((link.getAttribute('href') || '').indexOf('/c/') === -1) continue;
    const text = String(link.innerText || link.textContent || '').trim();
    if (text) return text;
    break;
  }
  const title = String(document.title || '').replace(/(?<!\s)\s*(\||—|-)\s*chatgpt\s*$/i, '').trim();
  return title || CONVERSATION_DEFAULT_TITLE;
}

// The diagnostics of an import of the rendered messages; `lastError` is why the conversation
// itself could not be read, which the status tells the user.
function conversationFallbackDebug(turns, lastError) {
  return {
    selectedBy: 'dom-fallback',
    unreadReason: lastError === undefined || lastError === null ? '' : ovCutChars(conversationError(lastError), 200),
    selectedTurns: turns.length,
    selectedTail: turns.slice(-CONVERSATION_FALLBACK_TAIL).map((t) => ({
      role: t.role,
      text: ovCutChars(String(t.plainText || ''), CONVERSATION_FALLBACK_CHARS),
    })),
  };
}

// The conversation endpoint: three limits, each with the cookie and then (with a token) the
// bearer headers, one request after another. The first answer with a success status is the
// data; otherwise the error names the last answer. The id is one encoded path segment.
async function fetchConversationData(id) {
  const token = await getAccessToken();
  const base = { accept: 'application/json', 'cache-control': 'no-cache', pragma: 'no-cache' };
  const variants = [{ label: 'cookie', headers: base }];
  if (token) {
    variants.push({ label: 'bearer', headers: Object.assign({}, base, { authorization: 'Bearer ' + token }) });
  }
  const path = '/backend-api/conversation/' + encodeURIComponent(String(id));
  let summary = '';
  for (const query of CONVERSATION_QUERIES) {
    for (const variant of variants) {
      const response = await conversationOwnFetch(path + query, {
        method: 'GET', credentials: 'include', cache: 'no-store', headers: variant.headers,
      });
      summary = path + ' -> ' + response.status + ' ' + response.statusText + ' auth=' + variant.label;
      if (response.ok) return response.json();
    }
  }
  throw new Error(summary || 'No backend conversation response');
}

function conversationPayloadLine(data, turns) {
  const keys = data && typeof data === 'object' ? Object.keys(data).join(',') : '';
  return 'JSON payload keys=' + keys + ' mapping=' + conversationMappingSize(data) + ' extractedTurns=' + turns.length;
}

// The page's capture keeps what this reader fetches but does not import it a second time:
// the flag is read by the capture's fetch wrapper before the call returns.
function conversationOwnFetch(address, init) {
  window.__orvanelReaderFetch = true;
  try {
    return fetch(address, init);
  } finally {
    window.__orvanelReaderFetch = false;
  }
}

function conversationPendingFor(id) {
  try {
    const stored = window.sessionStorage.getItem(CONVERSATION_PENDING_KEY);
    const item = stored ? JSON.parse(stored) : null;
    return item && typeof item === 'object' && item.remoteThreadId === id ? item : null;
  } catch (_) {
    return null;
  }
}

// Forced imports of this page by conversation, for the second road of one sync to join.
function conversationForcedRuns() {
  const runs = window.__orvanelImportRuns;
  if (runs && typeof runs === 'object') return runs;
  window.__orvanelImportRuns = {};
  return window.__orvanelImportRuns;
}

// How many imports of each conversation run in this page now.
function conversationRunning(id, change) {
  let running = window.__orvanelImportsRunning;
  if (!running || typeof running !== 'object') running = window.__orvanelImportsRunning = {};
  running[id] = Math.max(0, (Number(running[id]) || 0) + change);
  return running[id];
}

// The one post of an asked import. The pending record of its conversation goes with it: the
// sync it asked for is done, whichever road posted.
function conversationPost(request, title, turns, debugInfo, times = {}) {
  if (conversationPendingFor(request.remoteThreadId)) {
    try {
      window.sessionStorage.removeItem(CONVERSATION_PENDING_KEY);
    } catch (_) {}
  }
  postCommandOrReport('finish_provider_thread_import', {
    service: request.service, remoteThreadId: request.remoteThreadId, title, turns,
    forceReload: request.forceReload, debugInfo, ...times,
  }, (text) => postCommand('provider_import_failed', {
    service: request.service, remoteThreadId: request.remoteThreadId, message: 'Import refused: ' + text,
  }));
}

// Turns of one conversation answer with their pictures (and, for an asked import, canvases).
async function conversationTurnsOf(data, id, canvases, service) {
  const turns = extractTurns(data);
  const pictures = await resolveImagesForTurns(turns, id);
  // The import tells the user of pictures it could not fetch.
  const debug = window.__orvanelLastImportDebug;
  if (debug && typeof debug === 'object') {
    debug.picturesAsked = pictures.asked;
    debug.picturesNotFetched = pictures.missing;
    if (Object.keys(pictures.byNode || {}).length) debug.picturesNotFetchedByNode = pictures.byNode;
  }
  if (canvases) await enrichCanvasesForTurns(turns, service, id);
  return turns;
}

// One attempt of an asked import: the fresh capture, else the endpoint. True once posted.
async function conversationAttempt(request) {
  const id = request.remoteThreadId;
  if (pageConversationId() === id) await waitForVisibleTail();
  const entry = conversationCapturedEntry(id);
  if (entry && entry.data && conversationCaptureIsFresh(entry, request.forceReload, request.requestedAt)) {
    const turns = await conversationTurnsOf(entry.data, id, true, request.service);
    postDebug('using captured native payload mapping=' + conversationMappingSize(entry.data) +
      ' extractedTurns=' + turns.length);
    if (turns.length) {
      conversationPost(request, conversationDataTitle(entry.data), turns, window.__orvanelLastImportDebug || null,
        conversationDataTimes(entry.data));
      conversationCaptureImported(id, entry.data);
      return true;
    }
  }
  const data = await fetchConversationData(id);
  const turns = await conversationTurnsOf(data, id, true, request.service);
  postDebug(conversationPayloadLine(data, turns));
  if (!turns.length) throw new Error('No importable turns were returned for this thread.');
  conversationPost(request, conversationDataTitle(data), turns, window.__orvanelLastImportDebug || null,
    conversationDataTimes(data));
  return true;
}

// The capture's silent import of the copy just posted stands down (the window's capture knows
// which copy waits). A copy this reader fetched itself was marked so by the capture already.
function conversationCaptureImported(id, data) {
  if (typeof window.__orvanelCaptureImported === 'function') window.__orvanelCaptureImported(id, data);
}

async function conversationAttempts(request, attempts, fallback) {
  let lastError;
  for (let n = 1; n <= attempts; n += 1) {
    try {
      if (await conversationAttempt(request)) return;
    } catch (error) {
      lastError = error;
      postDebug('attempt ' + n + ' failed for ' + request.remoteThreadId + ': ' + conversationError(error));
      await ovSleep(750);
    }
  }
  await fallback(lastError);
}

// An asked import: `attempts` tries, then `fallback(lastError)`, which posts the rendered
// messages or the failure. A forced import that finds another forced one of the same
// conversation in this page waits for it, and imports only when that one ended unposted.
async function conversationImport(request, attempts, fallback) {
  const id = request.remoteThreadId;
  const forced = conversationForcedRuns();
  if (request.forceReload && forced[id]) {
    postDebug('an import of ' + id + ' already runs in this page; this one waits for it');
    if (await forced[id]) {
      postDebug('the import of ' + id + ' was posted once for this sync');
      return true;
    }
  }
  conversationRunning(id, 1);
  const done = conversationAttempts(request, attempts, fallback).then(() => true, (error) => {
    console.error('[Orvanel] import failed', error);
    return false;
  });
  if (request.forceReload) forced[id] = done;
  const posted = await done;
  conversationRunning(id, -1);
  return posted;
}

// The silent import of a new capture. Nothing while a forced import of it is asked for or
// any import of it runs: that import posts the conversation itself.
async function conversationAutoImport(id, data) {
  if (conversationPendingFor(id)) {
    postDebug('skipping auto-import while a forced import of ' + id + ' is pending');
    return;
  }
  if (conversationRunning(id, 0) > 0) {
    postDebug('skipping auto-import while an import of ' + id + ' runs');
    return;
  }
  conversationRunning(id, 1);
  try {
    const turns = await conversationTurnsOf(data, id, false, 'chatgpt');
    if (!turns.length) return;
    postDebug('auto-importing captured ' + id + ' turns=' + turns.length);
    postCommand('finish_provider_thread_import', {
      service: 'chatgpt', remoteThreadId: id, title: conversationDataTitle(data), turns, silent: true,
      debugInfo: window.__orvanelLastImportDebug || null, ...conversationDataTimes(data),
    });
  } catch (error) {
    postDebug('auto-import failed ' + id + ': ' + conversationError(error));
  } finally {
    conversationRunning(id, -1);
  }
}

// The page's capture hands each new conversation here; those it kept before any reader was
// in the page are imported now.
function conversationInstallAutoImport() {
  window.__orvanelAutoImport = conversationAutoImport;
  const waiting = window.__orvanelAutoImportWaiting;
  window.__orvanelAutoImportWaiting = {};
  if (!waiting || typeof waiting !== 'object') return;
  for (const id of Object.keys(waiting)) conversationAutoImport(id, waiting[id]);
}
