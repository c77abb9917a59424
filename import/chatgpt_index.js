// Lists the ChatGPT conversations from inside the signed-in ChatGPT page: the web app's list
// endpoint (three forms of the path), else the conversation links of the sidebar, each merged
// with the conversations of the user's projects, and hands the list to
// finish_provider_thread_index. Runs after the calling piece and the ChatGPT page piece
// (onChatgptHost) inside the script's own function.
const payload = __PAYLOAD__;

const PASS_WAITS_MS = [0, 1500, 3000, 5000, 8000];
const LIST_PATHS = [
  '/backend-api/conversations?offset=0&limit=100&order=updated',
  '/backend-api/conversations?offset=0&limit=100',
  '/backend-api/conversations',
];
const PROJECTS_PATH = '/backend-api/gizmos/snorlax/sidebar?owned_only=true&conversations_per_gizmo=20&limit=50';
const DEFAULT_TITLE = 'Untitled ChatGPT thread';
const NOTHING_VISIBLE =
  'No ChatGPT threads were visible yet. Open the provider window so the sidebar can render, then refresh.';

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function logLine(line) {
  postCommand('debug_log', { message: '[provider-index-script] ' + line });
}

function present(value) {
  return value !== undefined && value !== null && value !== '';
}

function firstPresent(...values) {
  for (const v of values) {
    if (present(v)) return v;
  }
  return null;
}

function normalizeTime(value) {
  if (value === undefined || value === null || value === '' || value === 0) return Date.now();
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return Date.now();
    return value < 10000000000 ? Math.round(value * 1000) : Math.round(value);
  }
  const at = Date.parse(value);
  return Number.isFinite(at) ? at : Date.now();
}

function normalizeThread(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const id = firstPresent(raw.id, raw.conversation_id, raw.conversationId, raw.uuid);
  if (id === null) return null;
  const title = firstPresent(raw.title, raw.name, raw.label);
  const projectName = firstPresent(raw.workspace_name, raw.folder_name, raw.project_name);
  return {
    remoteThreadId: String(id),
    title: String(title === null ? DEFAULT_TITLE : title),
    updatedAt: normalizeTime(firstPresent(raw.update_time, raw.updated_at, raw.updateTime,
                                          raw.create_time, raw.createTime)),
    projectName: projectName === null ? null : String(projectName),
  };
}

// The run's own headers: once a token is found it is kept for the rest of the run.
let authHeaders = null;

async function getAuthHeaders() {
  if (authHeaders) return authHeaders;
  const headers = { accept: 'application/json' };
  let token = '';
  try {
    const helpers = window.__orvanel;
    if (helpers && typeof helpers.getAccessToken === 'function') {
      token = (await helpers.getAccessToken()) || '';
    }
  } catch (_) {}
  if (!token) {
    try {
      const response = await fetch('/api/auth/session', { credentials: 'include' });
      if (response.ok) {
        const session = await response.json();
        if (session && typeof session.accessToken === 'string') token = session.accessToken;
      }
    } catch (_) {}
  }
  if (typeof token === 'string' && token) {
    headers.authorization = 'Bearer ' + token;
    authHeaders = headers;
  }
  return headers;
}

async function fetchJson(path) {
  const response = await fetch(path, { credentials: 'include', headers: await getAuthHeaders() });
  if (!response.ok) {
    throw new Error(response.status + ' ' + (response.statusText || '') + ' from ' + path);
  }
  return response.json();
}

function listOf(answer) {
  if (answer && Array.isArray(answer.items)) return answer.items;
  if (answer && Array.isArray(answer.conversations)) return answer.conversations;
  if (answer && Array.isArray(answer.data)) return answer.data;
  if (Array.isArray(answer)) return answer;
  return [];
}

async function fetchProjectConversations() {
  try {
    const response = await fetch(PROJECTS_PATH, { credentials: 'include', headers: await getAuthHeaders() });
    if (!response.ok) {
      logLine('sidebar fetch failed: ' + response.status);
      return [];
    }
    const answer = await response.json();
    const items = answer && Array.isArray(answer.items) ? answer.items : [];
    const records = [];
    for (const item of items) {
      const gizmo = item && item.gizmo;
      const name = (gizmo && gizmo.gizmo && gizmo.gizmo.display && gizmo.gizmo.display.name) ||
        (gizmo && gizmo.display && gizmo.display.name) || null;
      // The conversations sit beside the project's wrapper or inside it.
      const holder = item && (item.conversations || (gizmo && gizmo.conversations));
      const conversations = holder && Array.isArray(holder.items) ? holder.items
        : Array.isArray(holder) ? holder : [];
      for (const c of conversations) {
        const record = normalizeThread(c);
        if (!record) continue;
        if (record.projectName === null && name) record.projectName = String(name);
        records.push(record);
      }
    }
    logLine('sidebar: ' + items.length + ' projects, ' + records.length + ' foldered conversations');
    return records;
  } catch (error) {
    logLine('sidebar fetch threw: ' + errorText(error));
    return [];
  }
}

async function withProjectConversations(list) {
  const seen = new Set(list.map((t) => t.remoteThreadId));
  for (const record of await fetchProjectConversations()) {
    if (seen.has(record.remoteThreadId)) continue;
    seen.add(record.remoteThreadId);
    list.push(record);
  }
  return list;
}

function sidebarThreads() {
  const anchors = Array.from(document.querySelectorAll('a[href*="/c/"]'));
  const now = Date.now();
  const order = [];
  const byId = new Map();
  anchors.forEach((a, index) => {
    const href = a.getAttribute('href') || '';
    const after = href.slice(href.indexOf('/c/') + 3);
    const id = decodeURIComponent(after.split(/[/?#]/)[0]);
    const title = String(a.innerText || a.textContent || '').trim();
    if (!id || !title) return;
    if (!byId.has(id)) order.push(id);
    byId.set(id, { remoteThreadId: id, title: title, updatedAt: now - index, projectName: null });
  });
  return order.map((id) => byId.get(id));
}

// Since when the list endpoint's answer holds every conversation (ms; 0 for all of them): the
// whole list, or the newest ones down to the oldest listed, when each item had its own time.
// None when it cannot say (more missing, times absent, the sidebar read instead).
let coveredSince = null;

function coverOf(answer, items) {
  if (!answer || Array.isArray(answer) || answer.has_missing_conversations === true) return null;
  if (typeof answer.total === 'number' && answer.total <= items.length) return 0;
  let oldest = null;
  for (const item of items) {
    const at = item && firstPresent(item.update_time, item.updated_at);
    const ms = at === null ? NaN : typeof at === 'number' ? (at < 10000000000 ? at * 1000 : at) : Date.parse(at);
    if (!Number.isFinite(ms)) return null;
    oldest = oldest === null ? ms : Math.min(oldest, ms);
  }
  return oldest === null ? null : Math.round(oldest);
}

async function fetchConversationList() {
  let lastError = null;
  coveredSince = null;
  for (const path of LIST_PATHS) {
    let list;
    let answer;
    try {
      answer = await fetchJson(path);
      list = listOf(answer).map(normalizeThread).filter((t) => t !== null);
    } catch (error) {
      lastError = error;
      continue;
    }
    if (list.length) {
      coveredSince = coverOf(answer, listOf(answer));
      return withProjectConversations(list);
    }
  }
  const links = sidebarThreads();
  if (links.length) return withProjectConversations(links);
  throw lastError || new Error(NOTHING_VISIBLE);
}

async function fetchConversationListWithRetries() {
  let lastError = null;
  for (const wait of PASS_WAITS_MS) {
    if (wait) await sleep(wait);
    try {
      return await fetchConversationList();
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError;
}

// The report names the refresh that asked for this listing, when one did.
function report(args) {
  if (typeof payload.requestId === 'string' && payload.requestId) args.requestId = payload.requestId;
  return args;
}

async function run() {
  if (!onChatgptHost()) {
    postCommand('provider_index_failed', report({ service: payload.service, message: 'Open or log into ChatGPT first.' }));
    return;
  }
  try {
    const threads = await fetchConversationListWithRetries();
    const args = { service: payload.service, threads: threads };
    if (coveredSince !== null) args.coveredSince = coveredSince;
    postCommand('finish_provider_thread_index', report(args));
  } catch (error) {
    postCommand('provider_index_failed', report({
      service: payload.service, message: error && error.message ? error.message : String(error),
    }));
  }
}

run();
