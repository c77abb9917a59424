// Fetches one file of ChatGPT's code sandbox from inside the signed-in page and answers
// store_sandbox_download_result under the token: the bytes as Base64, the file handed to the
// browser's own download, or why it failed. Needs the calling and token-channel pieces before it.
const downloadToken = __TOKEN__;
const conversationIds = __CONVERSATION_IDS__;
const sandboxPath = __SANDBOX_PATH__;
const archivedMessageId = __MESSAGE_ID__;
const invoke = resolveInvoke();
if (!invoke) return;

const BYTES_PER_CHUNK = 32768;
const CONVERSATION_TRIES = 3;
const CONVERSATION_RETRY_MS = 450;
const MAX_VISIT_DEPTH = 64;
const SANDBOX_PREFIX = '/mnt/data/';
// A path runs up to white space, ")", a quote, "<" or ">".
const PREFIXED_PATHS = /sandbox:(\/mnt\/data\/[^\s)"'<>]+)/g;
const BARE_PATHS = /\/mnt\/data\/[^\s)"'<>]+/g;

function lastSegment(path) {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.slice(slash + 1);
}
const requestedName = lastSegment(sandboxPath);

function sendAnswer(result) {
  return invoke('store_sandbox_download_result', { token: downloadToken, result: result });
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The JSON headers, with the session's bearer token when one can be had; the download endpoint
// answers cookie-only requests as not found.
async function requestHeaders() {
  const headers = { accept: 'application/json' };
  let token = '';
  try {
    const response = await fetch('/api/auth/session', {
      credentials: 'include', headers: { accept: 'application/json' },
    });
    if (response.ok) {
      const session = await response.json();
      token = (session && (session.accessToken || session.access_token)) || '';
    }
  } catch (_) {}
  if (!token) {
    try {
      const helpers = window.__orvanel;
      if (helpers && typeof helpers.getAccessToken === 'function') {
        token = (await helpers.getAccessToken()) || '';
      }
    } catch (_) {}
  }
  if (typeof token === 'string' && token) headers.Authorization = 'Bearer ' + token;
  return headers;
}

function bytesToBase64(bytes) {
  let binary = '';
  for (let at = 0; at < bytes.length; at += BYTES_PER_CHUNK) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + BYTES_PER_CHUNK));
  }
  return btoa(binary);
}

function handToBrowser(url) {
  const anchor = document.createElement('a');
  anchor.href = url;
  anchor.setAttribute('download', '');
  anchor.style.display = 'none';
  document.body.appendChild(anchor);
  anchor.click();
  anchor.remove();
}

// Asks for the file's address and brings the file over. Resolves {delivered: true} once an
// answer has gone out, else {delivered: false, status}; throws when a request cannot be made.
async function deliver(conversationId, messageId, path, headers) {
  const address = '/backend-api/conversation/' + encodeURIComponent(conversationId) +
    '/interpreter/download?message_id=' + encodeURIComponent(messageId) +
    '&sandbox_path=' + encodeURIComponent(path);
  const response = await fetch(address, { credentials: 'include', headers: headers });
  if (!response.ok) return { delivered: false, status: response.status };
  const body = await response.json();
  const downloadUrl = body && typeof body.download_url === 'string' ? body.download_url : '';
  if (!downloadUrl) return { delivered: false, status: 'empty' };

  // The file's host gets the browser's own request: never the access token.
  let file = null;
  try {
    file = await fetch(downloadUrl);
  } catch (_) {
    file = null;  // blocked for scripts: the browser's download may still get it
  }
  if (file && !file.ok) {
    // The browser's download would be refused the same way: say so instead of "saved".
    await sendAnswer(sandboxResultError('file request answered HTTP ' + file.status));
    return { delivered: true };
  }
  if (file) {
    try {
      const buffer = await file.arrayBuffer();
      if (sandboxFitsInline(buffer.byteLength)) {
        await sendAnswer(sandboxResultData(bytesToBase64(new Uint8Array(buffer))));
        return { delivered: true };
      }
    } catch (error) {
      postDebug('inline delivery failed: ' + errorText(error));
    }
  }
  // The address goes to the native side first: the download that follows is then known there as
  // the one the user asked for, and only its finished file counts as saved.
  try {
    await sendAnswer(sandboxResultHanded(downloadUrl));
  } finally {
    handToBrowser(downloadUrl);
  }
  return { delivered: true };
}

async function loadConversation(conversationId, headers) {
  let status = -1;
  for (let attempt = 0; attempt < CONVERSATION_TRIES; attempt++) {
    if (attempt > 0) await pause(CONVERSATION_RETRY_MS);
    try {
      const response = await fetch('/backend-api/conversation/' + encodeURIComponent(conversationId), {
        credentials: 'include', headers: headers,
      });
      status = response.status;
      if (response.ok) return { data: await response.json(), status: status };
    } catch (_) {
      status = -1;
    }
  }
  return { data: null, status: status };
}

function createdAt(message) {
  const t = message && message.create_time;
  return typeof t === 'number' && Number.isFinite(t) ? t : null;
}

// Every message whose JSON names the path or the file, newest first: by creation time where the
// messages carry one, else the later in the provider's own order of the mapping (a regenerated
// link comes after the one it replaces). Object keys are never sorted: their order is the
// provider's.
function findReferences(data) {
  const mapping = data && typeof data.mapping === 'object' && data.mapping ? data.mapping : {};
  const found = [];
  Object.keys(mapping).forEach((key, order) => {
    const node = mapping[key];
    if (!node || typeof node !== 'object' || !node.message) return;
    let text;
    try {
      text = JSON.stringify(node.message);
    } catch (_) {
      return;
    }
    if (typeof text !== 'string') return;
    if (text.includes(sandboxPath) || (requestedName && text.includes(requestedName))) {
      const id = node.message.id;
      found.push({ messageId: typeof id === 'string' && id ? id : key, message: node.message,
                   at: createdAt(node.message), order });
    }
  });
  found.sort((a, b) => {
    if (a.at !== null && b.at !== null && a.at !== b.at) return b.at - a.at;
    return b.order - a.order;
  });
  return found;
}

function collectPaths(text, out) {
  for (const match of text.matchAll(PREFIXED_PATHS)) out.push(match[1]);
  for (const match of text.matchAll(BARE_PATHS)) out.push(match[0]);
  if (text.startsWith(SANDBOX_PREFIX)) out.push(text);
}

function visit(value, out, depth) {
  if (depth > MAX_VISIT_DEPTH || value === null || value === undefined || value === '') return;
  if (typeof value === 'string') {
    if (requestedName && !value.includes(requestedName)) return;
    collectPaths(value, out);
  } else if (Array.isArray(value)) {
    for (const item of value) visit(item, out, depth + 1);
  } else if (typeof value === 'object') {
    for (const key of Object.keys(value)) visit(value[key], out, depth + 1);
  }
}

// The sandbox path the message itself gives for the file, else the one asked for.
function resolvePath(message) {
  const paths = [];
  visit(message, paths, 0);
  const exact = paths.find((path) => lastSegment(path) === requestedName);
  if (exact !== undefined) return exact;
  return paths.length ? paths[0] : sandboxPath;
}

(async () => {
  try {
    const headers = await requestHeaders();
    const notes = [];
    for (const conversationId of conversationIds) {
      if (archivedMessageId && sandboxPath.includes('/')) {
        try {
          const direct = await deliver(conversationId, archivedMessageId, sandboxPath, headers);
          if (direct.delivered) return;
          notes.push('direct HTTP ' + direct.status);
        } catch (_) {
          notes.push('direct request failed');
        }
      }
      const loaded = await loadConversation(conversationId, headers);
      if (!loaded.data) {
        notes.push('HTTP ' + loaded.status);
        continue;
      }
      const references = findReferences(loaded.data);
      if (!references.length) {
        notes.push('no reference');
        continue;
      }
      // The newest link first; an older one is asked for only when a newer one is gone.
      let expired = 0;
      for (const reference of references) {
        const outcome = await deliver(conversationId, reference.messageId,
                                      resolvePath(reference.message), headers);
        if (outcome.delivered) return;
        if (outcome.status === 404 || outcome.status === 410) {
          if (!expired) expired = outcome.status;
          continue;
        }
        notes.push('download HTTP ' + outcome.status);
      }
      if (expired) {
        await sendAnswer(sandboxResultExpired(expired));
        return;
      }
    }
    await sendAnswer(sandboxResultError('searched ' + conversationIds.length + ' segment(s) from ' +
      location.host + ' (auth token: ' + (headers.Authorization ? 'yes' : 'MISSING') + '): ' +
      notes.join('; ')));
  } catch (error) {
    try {
      await sendAnswer(sandboxResultError(error));
    } catch (failure) {
      console.error('[Orvanel] store_sandbox_download_result failed', failure);
    }
  }
})();
