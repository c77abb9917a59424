// Reading one ChatGPT conversation for an import: the page's captured copy when it is fresh,
// the conversation endpoint, and the titles and diagnostics the posts carry. Shared by the
// import script and the pending-import resume; embedded after the extraction and page capture.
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

function conversationFallbackDebug(turns) {
  return {
    selectedBy: 'dom-fallback',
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
      const response = await fetch(path + query, {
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
