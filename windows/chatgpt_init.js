// Installed at the start of every document of the ChatGPT window, before the page's own
// scripts. It keeps the conversation JSON the page loads (for the send, import and resume
// scripts), imports each new capture silently, and offers the page helpers the workspace
// features use. It never sends a message; every request and answer passes through unchanged.
// Runs after the calling piece (postCommand, postDebug) and the ChatGPT page piece
// (onChatgptHost, conversationIdFromPath) inside its own function.
const AUTO_IMPORT_DEBOUNCE_MS = 250;
const WATCHED_ADDRESS = /conversation|chat_conversations|messages|threads/i;
const MARKER_PHRASES = ['Now back to your system', 'Test your Refine Client Response node',
                        'Prepare Outbound Email should now preserve'];

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '' ? value : '';
}

// ---- Turns from a conversation mapping -----------------------------------------------------

function partsToText(content) {
  if (content === undefined || content === null) return '';
  if (typeof content === 'string') return content;
  const value = content.parts !== undefined ? content.parts
    : content.text !== undefined ? content.text : content.content;
  if (typeof value === 'string') return value;
  if (!Array.isArray(value)) return '';
  return value.map((item) => {
    if (typeof item === 'string') return item;
    if (isObject(item) && typeof item.text === 'string') return item.text;
    if (isObject(item) && typeof item.content === 'string') return item.content;
    return '';
  }).filter((text) => text !== '').join('\n\n').trim();
}

function imageUrlsFromContent(content) {
  const found = [];
  const seen = new Set();
  const walk = (value, member, depth) => {
    if (depth > 12 || value === null || value === undefined) return;
    if (typeof value === 'string') {
      if (/^(https?:|data:image\/|blob:)/i.test(value) && /image|img|url|src|asset|file/i.test(member) &&
          !seen.has(value)) {
        seen.add(value);
        found.push(value);
      }
      return;
    }
    if (Array.isArray(value)) {
      value.forEach((item) => walk(item, member, depth + 1));
      return;
    }
    if (typeof value === 'object') {
      for (const key of Object.keys(value)) walk(value[key], key, depth + 1);
    }
  };
  walk(content, '', 0);
  return found;
}

function normalizeTime(message) {
  if (!isObject(message)) return null;
  const raw = message.create_time !== undefined && message.create_time !== null ? message.create_time
    : message.createTime !== undefined && message.createTime !== null ? message.createTime
      : message.created_at;
  if (typeof raw === 'number' && Number.isFinite(raw)) {
    return raw < 10000000000 ? Math.round(raw * 1000) : Math.round(raw);
  }
  if (typeof raw === 'string' && raw !== '') {
    const parsed = Date.parse(raw);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

function messageRole(message) {
  if (!isObject(message)) return '';
  if (isObject(message.author) && typeof message.author.role === 'string') return message.author.role;
  return typeof message.role === 'string' ? message.role : '';
}

function nodeTurn(id, node, position, extractedAt) {
  const message = isObject(node) ? node.message : null;
  if (!isObject(message)) return null;
  const role = messageRole(message);
  if (role !== 'user' && role !== 'assistant') return null;
  if (message.recipient !== undefined && message.recipient !== 'all') return null;
  const content = message.content;
  const type = isObject(content) && typeof content.content_type === 'string' ? content.content_type : '';
  if (type !== '' && type !== 'text' && type !== 'multimodal_text') return null;
  const plainText = partsToText(content);
  const imageUrls = imageUrlsFromContent(content);
  if (plainText === '' && imageUrls.length === 0) return null;
  if (/^thought for \d+\s*[smh]?$/i.test(plainText.trim())) return null;
  const time = normalizeTime(message);
  return {
    role, plainText, imageUrls,
    createdAt: time !== null ? time : extractedAt - 100000 + position,
    source: 'json_mapping',
    sourceNodeId: id || '',
  };
}

function turnsOf(ids, mapping, extractedAt) {
  const turns = [];
  ids.forEach((id, position) => {
    const turn = nodeTurn(id, mapping[id], position, extractedAt);
    if (turn) turns.push(turn);
  });
  return turns;
}

function branchFrom(id, mapping) {
  const path = [];
  const visited = new Set();
  let current = id;
  while (typeof current === 'string' && Object.prototype.hasOwnProperty.call(mapping, current) &&
         !visited.has(current)) {
    visited.add(current);
    path.push(current);
    const node = mapping[current];
    current = isObject(node) ? node.parent : null;
  }
  return path.reverse();
}

function preview(turn) {
  return { role: turn.role, text: ovCutChars(turn.plainText, 220) };
}

function markerPreview(id, node) {
  const message = isObject(node.message) ? node.message : {};
  const createTime = message.create_time !== undefined ? message.create_time
    : message.createTime !== undefined ? message.createTime
      : message.created_at !== undefined ? message.created_at : null;
  return {
    id,
    parent: node.parent === undefined ? null : node.parent,
    children: Array.isArray(node.children) ? node.children : [],
    role: messageRole(message),
    createTime: createTime === undefined ? null : createTime,
    contentType: isObject(message.content) ? message.content.content_type || '' : '',
    text: ovCutChars(partsToText(message.content), 260),
  };
}

function currentNodeId(data) {
  return nonEmptyText(data.current_node) || nonEmptyText(data.currentNode);
}

function extractTurns(data) {
  const mapping = isObject(data.mapping) ? data.mapping
    : isObject(data.current_node) && isObject(data.current_node.mapping) ? data.current_node.mapping : null;
  if (!mapping) return [];
  const extractedAt = Date.now();
  const ids = Object.keys(mapping);
  const childIds = new Set();
  ids.forEach((id) => {
    const node = mapping[id];
    if (isObject(node) && Array.isArray(node.children)) node.children.forEach((c) => childIds.add(c));
  });
  const leaves = ids.filter((id) => {
    const node = mapping[id];
    return !childIds.has(id) || !isObject(node) || !Array.isArray(node.children) || node.children.length === 0;
  });
  const currentId = currentNodeId(data);
  const hasCurrent = currentId !== '' && Object.prototype.hasOwnProperty.call(mapping, currentId);
  const currentBranch = hasCurrent ? turnsOf(branchFrom(currentId, mapping), mapping, extractedAt) : [];

  const candidates = [];
  if (hasCurrent) candidates.push({ leafId: currentId, turns: currentBranch });
  leaves.forEach((id) => candidates.push({ leafId: id, turns: turnsOf(branchFrom(id, mapping), mapping, extractedAt) }));
  let best = null;
  candidates.forEach((candidate) => {
    if (!best || candidate.turns.length > best.turns.length) best = candidate;
  });
  const selected = currentBranch.length > 0 ? currentBranch : best ? best.turns : [];
  const allTurns = turnsOf(ids, mapping, extractedAt);
  const sent = selected.length > 0 ? selected
    : allTurns.slice().sort((a, b) => a.createdAt - b.createdAt);

  const markerNodes = [];
  ids.forEach((id) => {
    const node = mapping[id];
    if (!isObject(node) || !isObject(node.message)) return;
    const text = partsToText(node.message.content);
    if (MARKER_PHRASES.some((phrase) => text.includes(phrase))) markerNodes.push(markerPreview(id, node));
  });
  window.__orvanelLastImportDebug = {
    mappingNodes: ids.length,
    currentNode: currentId,
    currentBranchTurns: currentBranch.length,
    activeBranchTurns: selected.length,
    allTurns: allTurns.length,
    selectedTurns: sent.length,
    selectedBy: selected.length > 0 ? 'branch' : 'all',
    markerNodes,
    branchSummaries: candidates.slice().sort((a, b) => b.turns.length - a.turns.length).slice(0, 8)
      .map((c) => ({ leafId: c.leafId, turns: c.turns.length, tail: c.turns.slice(-3).map(preview) })),
    allTail: allTurns.slice(-8).map(preview),
    selectedTail: sent.slice(-8).map(preview),
  };
  return sent;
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
    let turns;
    try {
      turns = extractTurns(data);
    } catch (error) {
      postDebug('auto-import extract failed ' + id + ': ' + ((error && error.message) || String(error)));
      return;
    }
    if (!turns.length) return;
    postDebug('auto-importing captured ' + id + ' turns=' + turns.length);
    const title = nonEmptyText(data.title) || nonEmptyText(document.title) || 'Imported ChatGPT thread';
    postCommand('finish_provider_thread_import', {
      service: 'chatgpt', remoteThreadId: id, title, turns, silent: true,
      debugInfo: window.__orvanelLastImportDebug || null,
    });
  }, AUTO_IMPORT_DEBOUNCE_MS);
}

function rememberPayload(data, url) {
  if (!isConversationPayload(data)) return;
  const id = payloadConversationId(data, url);
  if (!id) return;
  window.__orvanelCapturedConversations[id] = { url: String(url), capturedAt: Date.now(), data };
  const mappingCount = isObject(data.mapping) ? Object.keys(data.mapping).length : 0;
  const messageCount = Array.isArray(data.messages) ? data.messages.length
    : Array.isArray(data.items) ? data.items.length : 0;
  postDebug('captured ' + id + ' from ' + url + ' mapping=' + mappingCount + ' messages=' + messageCount);
  scheduleAutoImport(id, data);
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
    const response = await pageFetch.apply(this, arguments);
    if (WATCHED_ADDRESS.test(url)) {
      try {
        postDebug('fetch ' + response.status + ' ' + url);
        const type = (response.headers && response.headers.get('content-type')) || '';
        if (type.includes('application/json')) rememberPayload(await response.clone().json(), url);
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
  window.__orvanelFlushQueuedBridgeImports = () => {
    window.__orvanelQueuedBridgeImports = {};
  };
  watchFetch();
  watchXhr();
  postDebug('provider network observer installed');
  installHelpers();
  postDebug('workspace helpers installed');
}
