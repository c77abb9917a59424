// Imports one Claude conversation through the Claude web app's own web API from inside the
// signed-in page, whatever Claude page is on show: the active branch from its leaf back to the
// root, drawings the API does not show this client marked in the text. Runs after the calling
// piece (postCommand, errorText) inside the script's own function.
const payload = __PAYLOAD__;
const CLAUDE_HOST = __CLAUDE_HOST__;

const ROOT = '00000000-0000-4000-8000-000000000000';
const ARTIFACT_RE = /this block is not supported on your current device/i;
const ARTIFACT_MARKER = '\n\n*🎨 Claude drawing*\n\n';
const RETRY_WAITS_MS = [0, 1500, 3000];
const DEFAULT_TITLE = 'Untitled Claude chat';

function log(line) {
  postCommand('debug_log', { message: '[claude-import] ' + line });
}

// The page belongs to Claude when its host is Claude's or a subdomain of it; a host that only
// contains the name does not.
function onClaudeHost() {
  const host = String(window.location.hostname || '').toLowerCase();
  const claude = String(CLAUDE_HOST).toLowerCase();
  return claude !== '' && (host === claude || host.endsWith('.' + claude));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One path segment, whatever the id holds.
function seg(id) {
  return encodeURIComponent(String(id));
}

async function getJson(path) {
  const response = await fetch(path, { credentials: 'include', headers: { accept: 'application/json' } });
  if (!response.ok) throw new Error(response.status + ' from ' + path);
  return response.json();
}

async function orgId() {
  const answer = await getJson('/api/organizations');
  let org = null;
  if (Array.isArray(answer)) {
    org = answer.find((o) => o && Array.isArray(o.capabilities) && o.capabilities.length > 0) || answer[0] || null;
  }
  const id = org ? (org.uuid || org.id) : null;
  if (!id) throw new Error('no organization found');
  return id;
}

function blockText(m) {
  let parts;
  if (typeof m.text === 'string' && m.text !== '' && !ARTIFACT_RE.test(m.text)) {
    parts = [m.text];
  } else {
    parts = Array.isArray(m.content)
      ? m.content.filter((b) => b && b.type === 'text' && typeof b.text === 'string').map((b) => b.text)
      : [];
  }
  const out = [];
  let previousWasPlaceholder = false;
  for (const part of parts) {
    if (ARTIFACT_RE.test(part)) {
      if (!previousWasPlaceholder) out.push(ARTIFACT_MARKER);
      previousWasPlaceholder = true;
    } else {
      out.push(part);
      previousWasPlaceholder = false;
    }
  }
  return out.join('');
}

function activeBranch(messages, leaf) {
  const byId = new Map();
  for (const m of messages) {
    if (m && m.uuid) byId.set(m.uuid, m);
  }
  const branch = [];
  const seen = new Set();
  let id = leaf;
  while (id && id !== ROOT && byId.has(id) && !seen.has(id)) {
    seen.add(id);
    const m = byId.get(id);
    branch.push(m);
    id = m.parent_message_uuid;
  }
  return branch.reverse();
}

function createdAt(m) {
  const at = Date.parse(m.created_at);
  return Number.isFinite(at) && at !== 0 ? at : Date.now();
}

async function importOnce() {
  const org = await orgId();
  const tree = await getJson('/api/organizations/' + seg(org) + '/chat_conversations/' +
    seg(payload.remoteThreadId) + '?tree=True&rendering_mode=messages');
  const list = tree && Array.isArray(tree.chat_messages) ? tree.chat_messages
    : tree && Array.isArray(tree.messages) ? tree.messages : [];
  let messages = activeBranch(list, tree ? tree.current_leaf_message_uuid : null);
  if (!messages.length) {
    messages = list.filter((m) => m && typeof m === 'object')
      .map((m, order) => ({ m, order }))
      .sort((a, b) => ((Number(a.m.index) || 0) - (Number(b.m.index) || 0)) || (a.order - b.order))
      .map((x) => x.m);
  }
  const turns = [];
  for (const m of messages) {
    const text = blockText(m);
    if (!text.trim()) continue;
    turns.push({
      role: m.sender === 'human' ? 'user' : 'assistant',
      plainText: text,
      renderedHtml: null,
      imageUrls: null,
      createdAt: createdAt(m),
      source: 'claude-api',
      sourceNodeId: m.uuid || null,
    });
  }
  log('importing ' + turns.length + ' turns for ' + payload.remoteThreadId);
  postCommand('finish_provider_thread_import', {
    service: 'claude', remoteThreadId: payload.remoteThreadId,
    title: (tree && tree.name) || DEFAULT_TITLE, turns, silent: false,
  });
}

async function run() {
  if (!onClaudeHost()) {
    postCommand('provider_import_failed', {
      service: 'claude', remoteThreadId: payload.remoteThreadId, message: 'Open or log into Claude first.',
    });
    return;
  }
  let lastError = null;
  for (const wait of RETRY_WAITS_MS) {
    if (wait) await sleep(wait);
    try {
      await importOnce();
      return;
    } catch (error) {
      lastError = error;
    }
  }
  postCommand('provider_import_failed', {
    service: 'claude', remoteThreadId: payload.remoteThreadId,
    message: lastError && lastError.message ? lastError.message : String(lastError),
  });
}

run();
