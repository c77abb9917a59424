// Imports one Claude conversation through the Claude web app's own web API from inside the
// signed-in page, whatever Claude page is on show: the active branch from its leaf back to the
// root, drawings the API does not show this client marked in the text. Runs after the calling
// piece (postCommand, errorText) and the Claude page piece inside the script's own function.
const payload = __PAYLOAD__;

const RETRY_WAITS_MS = [0, 1500, 3000];
const DEFAULT_TITLE = 'Untitled Claude chat';

function log(line) {
  postCommand('debug_log', { message: '[claude-import] ' + line });
}

async function orgId() {
  const id = organizationId(await fetchJson('/api/organizations'));
  if (!id) throw new Error('no organization found');
  return id;
}

function createdAt(m) {
  const at = Date.parse(m.created_at);
  return Number.isFinite(at) && at !== 0 ? at : Date.now();
}

async function importOnce() {
  const org = await orgId();
  const tree = await fetchJson('/api/organizations/' + seg(org) + '/chat_conversations/' +
    seg(payload.remoteThreadId) + '?tree=True&rendering_mode=messages');
  const list = tree && Array.isArray(tree.chat_messages) ? tree.chat_messages
    : tree && Array.isArray(tree.messages) ? tree.messages : [];
  const messages = conversationMessages(list, tree ? tree.current_leaf_message_uuid : null);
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
  postCommandOrReport('finish_provider_thread_import', {
    service: 'claude', remoteThreadId: payload.remoteThreadId,
    title: (tree && tree.name) || DEFAULT_TITLE, turns, silent: false,
  }, (text) => postCommand('provider_import_failed', {
    service: 'claude', remoteThreadId: payload.remoteThreadId, message: 'Import refused: ' + text,
  }));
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
