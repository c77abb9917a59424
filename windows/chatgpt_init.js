// Installed at the start of every document of the ChatGPT window, before the page's own
// scripts. It keeps the conversation JSON the page loads (for the send, import and resume
// scripts), hands each new capture to the page's one conversation reader for a silent import
// (window.__orvanelAutoImport, brought by the import scripts after each load), and offers the
// page helpers the workspace features use. It never sends a message; every request and
// answer passes through unchanged.
// Runs after the calling piece (postCommand, postDebug) and the ChatGPT page piece
// (onChatgptHost, conversationIdFromPath) inside its own function.
const AUTO_IMPORT_DEBOUNCE_MS = 250;
const WATCHED_ADDRESS = /conversation|chat_conversations|messages|threads/i;

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '' ? value : '';
}

function currentNodeId(data) {
  return nonEmptyText(data.current_node) || nonEmptyText(data.currentNode);
}

// ---- Captures and the silent import ---------------------------------------------------------

function isConversationPayload(data) {
  return isObject(data) && (isObject(data.mapping) || Array.isArray(data.messages) || Array.isArray(data.items));
}

function payloadConversationId(data, url) {
  const own = nonEmptyText(data.conversation_id) || nonEmptyText(data.id);
  if (own) return own;
  const fromRequest = /\/conversation\/([A-Za-z0-9-]+)/.exec(String(url || ''));
  if (fromRequest) return fromRequest[1];
  return conversationIdFromPath(window.location.pathname);
}

function lastMessageKey(data) {
  const mapping = data.mapping;
  const current = currentNodeId(data);
  if (current && isObject(mapping[current]) && mapping[current].message) return current;
  const keys = Object.keys(mapping);
  return keys.length ? keys[keys.length - 1] : '';
}

function signatureOf(data) {
  return Object.keys(data.mapping).length + ':' + currentNodeId(data) + ':' + lastMessageKey(data);
}

function scheduleAutoImport(id, data) {
  if (window.__orvanelProviderBridgeActive) {
    postDebug('skipping auto-import during active bridge send ' + id);
    return;
  }
  if (window.__orvanelSessionTransitionActive) {
    postDebug('skipping auto-import during session transition ' + id);
    return;
  }
  if (!isObject(data.mapping)) return;
  const signature = signatureOf(data);
  if (window.__orvanelAutoImportSignatures[id] === signature) return;
  window.__orvanelAutoImportSignatures[id] = signature;
  clearTimeout(window.__orvanelAutoImportTimers[id]);
  window.__orvanelAutoImportTimers[id] = setTimeout(() => {
    delete window.__orvanelAutoImportTimers[id];
    const reader = window.__orvanelAutoImport;
    if (typeof reader === 'function') {
      reader(id, data);
      return;
    }
    // Kept for the reader, which imports what waits when it comes into the page.
    if (!isObject(window.__orvanelAutoImportWaiting)) window.__orvanelAutoImportWaiting = {};
    window.__orvanelAutoImportWaiting[id] = data;
    postDebug('auto-import of ' + id + ' waits for the conversation reader');
  }, AUTO_IMPORT_DEBOUNCE_MS);
}

// `own`: the reader fetched it for an import that posts it; kept, and marked as imported.
function rememberPayload(data, url, own) {
  if (!isConversationPayload(data)) return;
  const id = payloadConversationId(data, url);
  if (!id) return;
  window.__orvanelCapturedConversations[id] = { url: String(url), capturedAt: Date.now(), data };
  const mappingCount = isObject(data.mapping) ? Object.keys(data.mapping).length : 0;
  const messageCount = Array.isArray(data.messages) ? data.messages.length
    : Array.isArray(data.items) ? data.items.length : 0;
  postDebug('captured ' + id + ' from ' + url + ' mapping=' + mappingCount + ' messages=' + messageCount);
  if (own) {
    if (isObject(data.mapping)) window.__orvanelAutoImportSignatures[id] = signatureOf(data);
    // The page's own load of it may wait for its debounce: the reader's import posts it instead.
    forgetWaitingAutoImport(id);
    return;
  }
  scheduleAutoImport(id, data);
}

function forgetWaitingAutoImport(id) {
  clearTimeout(window.__orvanelAutoImportTimers[id]);
  delete window.__orvanelAutoImportTimers[id];
  if (isObject(window.__orvanelAutoImportWaiting)) delete window.__orvanelAutoImportWaiting[id];
}

// An asked import posted this copy of the conversation: the silent import of the same copy,
// still waiting for its debounce or for the reader, would post it a second time. A newer
// capture (another signature) still goes.
function captureImported(id, data) {
  if (!isObject(data) || !isObject(data.mapping)) return;
  if (window.__orvanelAutoImportSignatures[id] === signatureOf(data)) forgetWaitingAutoImport(id);
}

// ---- Watching the page's requests -----------------------------------------------------------

function requestAddress(input) {
  if (typeof input === 'string') return input;
  if (input && typeof input.url === 'string') return input.url;
  if (input && typeof input.href === 'string') return input.href;
  return '';
}

function watchFetch() {
  const pageFetch = window.fetch;
  if (typeof pageFetch !== 'function') return;
  // The answer reaches the page only after the copy has been read, so a conversation the page
  // shows is always captured first.
  const observed = async function fetch(input) {
    const url = requestAddress(input);
    const own = window.__orvanelReaderFetch === true;
    const response = await pageFetch.apply(this, arguments);
    if (WATCHED_ADDRESS.test(url)) {
      try {
        postDebug('fetch ' + response.status + ' ' + url);
        const type = (response.headers && response.headers.get('content-type')) || '';
        if (type.includes('application/json')) rememberPayload(await response.clone().json(), url, own);
      } catch (error) {
        postDebug('fetch inspect failed ' + url + ': ' + ((error && error.message) || String(error)));
      }
    }
    return response;
  };
  window.fetch = observed;
}

// The replacement makes instances of the page's own class, so they behave as before; the
// class's static members (its ready-state constants among them) stay reachable on it.
function watchXhr() {
  const PageXhr = window.XMLHttpRequest;
  if (typeof PageXhr !== 'function') return;
  function XMLHttpRequest() {
    if (!new.target) return PageXhr.apply(this, arguments);
    const xhr = new PageXhr(...arguments);
    let requestUrl = '';
    const open = xhr.open;
    xhr.open = function (method, url) {
      if (typeof url === 'string') requestUrl = url;
      else if (url && typeof url.href === 'string') requestUrl = url.href;
      return open.apply(this, arguments);
    };
    xhr.addEventListener('load', () => {
      if (!WATCHED_ADDRESS.test(requestUrl)) return;
      try {
        postDebug('xhr ' + xhr.status + ' ' + requestUrl);
        const type = String(xhr.getResponseHeader('content-type') || '');
        if (!type.includes('application/json')) return;
        const body = xhr.responseType === 'json' ? xhr.response : JSON.parse(xhr.responseText);
        rememberPayload(body, requestUrl);
      } catch (error) {
        postDebug('xhr inspect failed ' + requestUrl + ': ' + ((error && error.message) || String(error)));
      }
    });
    return xhr;
  }
  XMLHttpRequest.prototype = PageXhr.prototype;
  Object.setPrototypeOf(XMLHttpRequest, PageXhr);
  for (const name of Object.getOwnPropertyNames(PageXhr)) {
    if (name === 'prototype' || name === 'length' || name === 'name' || name === 'arguments' ||
        name === 'caller') continue;
    try {
      Object.defineProperty(XMLHttpRequest, name, Object.getOwnPropertyDescriptor(PageXhr, name));
    } catch (_) {}
  }
  window.XMLHttpRequest = XMLHttpRequest;
}

// ---- The page helpers -------------------------------------------------------------------------

// Read for every call, kept nowhere, logged nowhere, never handed to the native side.
async function accessToken() {
  try {
    const response = await window.fetch('/api/auth/session', {
      credentials: 'include', headers: { accept: 'application/json' },
    });
    if (!response.ok) return '';
    const session = await response.json();
    return nonEmptyText(session && session.accessToken) || nonEmptyText(session && session.access_token);
  } catch (_) {
    return '';
  }
}

async function helperRequest(path, method, body) {
  const token = await accessToken();
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const init = { method, credentials: 'include', headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  return window.fetch(path, init);
}

function segment(id) {
  return encodeURIComponent(String(id));
}

async function ensureProject(projectName) {
  const sidebar = await helperRequest(
    '/backend-api/gizmos/snorlax/sidebar?owned_only=true&conversations_per_gizmo=0&limit=50', 'GET');
  if (sidebar.ok) {
    let listing = null;
    try {
      listing = await sidebar.json();
    } catch (_) {}
    const items = listing && Array.isArray(listing.items) ? listing.items : [];
    for (const item of items) {
      const gizmo = item && isObject(item.gizmo) && isObject(item.gizmo.gizmo) ? item.gizmo.gizmo : null;
      if (gizmo && isObject(gizmo.display) && gizmo.display.name === projectName && nonEmptyText(gizmo.id)) {
        return gizmo.id;
      }
    }
  }
  const created = await helperRequest('/backend-api/projects', 'POST', { name: projectName, instructions: '' });
  if (!created.ok) throw new Error('ensureProject failed: ' + created.status);
  let answer = null;
  try {
    answer = await created.json();
  } catch (_) {}
  const id = (answer && isObject(answer.resource) && isObject(answer.resource.gizmo) && nonEmptyText(answer.resource.gizmo.id)) ||
    (answer && isObject(answer.gizmo) && nonEmptyText(answer.gizmo.id));
  if (!id) throw new Error('ensureProject: no gizmo id in response');
  return id;
}

async function patchOrFail(path, body, failure) {
  const response = await helperRequest(path, 'PATCH', body);
  if (!response.ok) throw new Error(failure + ' failed: ' + response.status);
  return true;
}

function installHelpers() {
  const api = isObject(window.__orvanel) || typeof window.__orvanel === 'function' ? window.__orvanel : {};
  api.ensureProject = (projectName) => ensureProject(projectName);
  api.ensureWorkspace = api.ensureProject;
  api.assignConversationToProject = (conversationId, gizmoId) =>
    patchOrFail('/backend-api/conversation/' + segment(conversationId), { gizmo_id: gizmoId },
                'assignConversationToProject');
  api.assignConversationToWorkspace = api.assignConversationToProject;
  api.renameWorkspace = (gizmoId, newName) =>
    patchOrFail('/backend-api/gizmos/' + segment(gizmoId), { display: { name: newName } }, 'renameProject');
  api.renameConversation = (conversationId, newTitle) =>
    patchOrFail('/backend-api/conversation/' + segment(conversationId), { title: newTitle },
                'renameConversation');
  window.__orvanel = api;
}

// ---- Installation ---------------------------------------------------------------------------

// Sign-in pages of other companies load in this window too; only ChatGPT's own pages are
// watched.
if (!window.__orvanelProviderInitInstalled && onChatgptHost()) {
  window.__orvanelProviderInitInstalled = true;
  if (!isObject(window.__orvanelCapturedConversations)) window.__orvanelCapturedConversations = {};
  if (!isObject(window.__orvanelAutoImportSignatures)) window.__orvanelAutoImportSignatures = {};
  if (!isObject(window.__orvanelAutoImportTimers)) window.__orvanelAutoImportTimers = {};
  if (!isObject(window.__orvanelQueuedBridgeImports)) window.__orvanelQueuedBridgeImports = {};
  window.__orvanelCaptureImported = captureImported;
  window.__orvanelFlushQueuedBridgeImports = () => {
    window.__orvanelQueuedBridgeImports = {};
  };
  watchFetch();
  watchXhr();
  postDebug('provider network observer installed');
  installHelpers();
  postDebug('workspace helpers installed');
}
