// Imports one ChatGPT conversation from inside the signed-in page: a fresh copy of the page's
// own captured traffic, else the conversation endpoint, else (only when the page shows that
// conversation) the rendered messages; the turns go to finish_provider_thread_import. Runs
// after the calling piece, the ChatGPT page piece, the extraction, the page capture and the
// conversation reader.
const payload = __PAYLOAD__;

const IMPORT_ATTEMPTS = 6;
const NOT_RENDERED = '. The thread page did not expose importable rendered messages yet.';

function postFailure(message) {
  postCommand('provider_import_failed', {
    service: payload.service, remoteThreadId: payload.remoteThreadId, message,
  });
}

// The rendered messages, only for the conversation the page shows.
async function domFallback(lastError) {
  const lead = lastError === undefined ? 'Import failed' : conversationError(lastError);
  if (pageConversationId() !== payload.remoteThreadId) {
    postFailure(lead + NOT_RENDERED);
    return;
  }
  try {
    const turns = await collectAllDomTurns();
    if (!turns.length) {
      postFailure(lead + NOT_RENDERED);
      return;
    }
    for (const turn of turns) turn.source = 'dom';
    postDebug('JSON unavailable; DOM fallback saw ' + turns.length +
      ' turns. Refusing this as canonical if it would shrink the existing cache.');
    conversationPost(payload, conversationTitleFromDom(), turns, conversationFallbackDebug(turns, lastError));
  } catch (error) {
    postFailure(conversationError(error) + NOT_RENDERED);
  }
}

// ---- The page helpers the workspace scripts call ----------------------------------------------

function helperLog(line) {
  try {
    console.log('[Orvanel] [ensureProject] ' + line);
  } catch (_) {}
  if (resolveInvoke()) callQuietly('debug_log', { message: '[ensureProject] ' + line });
}

async function helperRequest(path, method, body) {
  const token = await getAccessToken();
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const init = { method, credentials: 'include', headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  return fetch(path, init);
}

function gizmoOf(item) {
  return item && item.gizmo && typeof item.gizmo === 'object' && item.gizmo.gizmo &&
    typeof item.gizmo.gizmo === 'object' ? item.gizmo.gizmo : null;
}

async function ensureProject(projectName, forceCreate) {
  if (forceCreate) {
    helperLog('forceCreate=true — skipping sidebar lookup, will POST directly');
  } else {
    let sidebar = null;
    try {
      sidebar = await helperRequest(
        '/backend-api/gizmos/snorlax/sidebar?owned_only=true&conversations_per_gizmo=0&limit=50', 'GET');
    } catch (_) {}
    if (sidebar && sidebar.ok) {
      let listing = null;
      try {
        listing = await sidebar.json();
      } catch (_) {}
      const items = listing && Array.isArray(listing.items) ? listing.items : [];
      const names = items.map((item) => {
        const gizmo = gizmoOf(item);
        const name = gizmo && gizmo.display && typeof gizmo.display.name === 'string' ? gizmo.display.name : '?';
        return '"' + name + '"';
      });
      helperLog('sidebar has ' + items.length + ' projects: ' + names.join(', '));
      for (const item of items) {
        const gizmo = gizmoOf(item);
        if (gizmo && gizmo.display && gizmo.display.name === projectName) {
          helperLog('FOUND existing project "' + projectName + '" id=' + gizmo.id);
          return gizmo.id;
        }
      }
      helperLog('no match for "' + projectName + '", will CREATE');
    }
  }
  const created = await helperRequest('/backend-api/projects', 'POST', { name: projectName, instructions: '' });
  if (!created.ok) {
    let text = '';
    try {
      text = await created.text();
    } catch (_) {}
    throw new Error('ensureProject POST failed: ' + created.status + ' ' + text);
  }
  let answer = null;
  try {
    answer = await created.json();
  } catch (_) {}
  const id = (answer && answer.resource && answer.resource.gizmo && answer.resource.gizmo.id) ||
    (answer && answer.gizmo && answer.gizmo.id);
  if (!id) throw new Error('ensureProject: no gizmo id in response');
  helperLog('CREATED new project "' + projectName + '" id=' + id);
  return id;
}

// The conversation id goes into the path as one encoded segment, whatever it holds.
async function assignConversationToProject(conversationId, projectId) {
  const response = await helperRequest('/backend-api/conversation/' + encodeURIComponent(String(conversationId)),
    'PATCH', { gizmo_id: projectId });
  if (!response.ok) throw new Error('assignConversationToProject failed: ' + response.status);
  return true;
}

function installHelpers() {
  const existing = window.__orvanel;
  const api = existing && (typeof existing === 'object' || typeof existing === 'function') ? existing : {};
  api.getAccessToken = () => getAccessToken();
  api.ensureProject = (projectName, forceCreate) => ensureProject(projectName, forceCreate);
  api.ensureWorkspace = api.ensureProject;
  api.assignConversationToProject = (conversationId, projectId) =>
    assignConversationToProject(conversationId, projectId);
  api.assignConversationToWorkspace = api.assignConversationToProject;
  window.__orvanel = api;
}

installHelpers();
conversationInstallAutoImport();
if (payload.forceReload && window[CONVERSATION_LEAVING_KEY] === true) {
  // The sync gave this page up for a fresh load and the kick came before it: requests fail in a
  // page being replaced, and the resume in the page that loads imports the conversation.
  postDebug('this page is being reloaded for the import of ' + payload.remoteThreadId +
    '; the page that loads imports it');
} else if (payload.forceReload && window.__orvanelForcedImportReported &&
    window.__orvanelForcedImportReported[payload.remoteThreadId] === true) {
  // The page this sync's load brought was not the conversation, and said so already.
  postDebug('the load for the import of ' + payload.remoteThreadId + ' did not open it; already reported');
} else {
  conversationImport(payload, IMPORT_ATTEMPTS, domFallback);
}
