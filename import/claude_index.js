// Lists the Claude conversations through the Claude web app's own web API from inside the
// signed-in page and hands the list to finish_provider_thread_index. Runs after the calling
// piece (postCommand, errorText) and the Claude page piece inside the script's own function;
// every call names the service "claude".
const payload = __PAYLOAD__;

const ATTEMPT_WAITS_MS = [0, 1500, 3000, 6000];
const LIST_LIMIT = 200;
const DEFAULT_TITLE = 'Untitled Claude chat';

function log(line) {
  postCommand('debug_log', { message: '[claude-index] ' + line });
}

function normTime(value) {
  if (value === undefined || value === null || value === '') return Date.now();
  const at = Date.parse(value);
  return Number.isFinite(at) ? at : Date.now();
}

function text(value) {
  return value === undefined || value === null ? '' : String(value);
}

async function fetchThreadsOnce() {
  const orgId = organizationId(await fetchJson('/api/organizations'));
  if (!orgId) throw new Error('no organization found');
  const base = '/api/organizations/' + seg(orgId);

  const projectNames = new Map();
  try {
    const projects = await fetchJson(base + '/projects');
    if (Array.isArray(projects)) {
      for (const p of projects) {
        if (p && p.uuid) projectNames.set(String(p.uuid), p.name ? String(p.name) : null);
      }
    }
  } catch (_) {}

  const answer = await fetchJson(base + '/chat_conversations?limit=' + LIST_LIMIT);
  const list = Array.isArray(answer) ? answer
    : answer && Array.isArray(answer.conversations) ? answer.conversations
      : answer && Array.isArray(answer.data) ? answer.data : [];
  const threads = [];
  for (const c of list) {
    if (!c || typeof c !== 'object') continue;
    const id = c.uuid || c.id;
    if (!id) continue;
    const projectUuid = c.project_uuid || (c.project && c.project.uuid) || null;
    let projectName = null;
    if (projectUuid && projectNames.has(String(projectUuid))) projectName = projectNames.get(String(projectUuid));
    if (projectName === null && c.project && c.project.name) projectName = String(c.project.name);
    threads.push({
      remoteThreadId: String(id),
      title: text(c.name) || DEFAULT_TITLE,
      updatedAt: normTime(c.updated_at || c.created_at),
      projectName: projectName,
    });
  }
  return threads;
}

// The report names the refresh that asked for this listing, when one did.
function report(args) {
  if (typeof payload.requestId === 'string' && payload.requestId) args.requestId = payload.requestId;
  return args;
}

async function run() {
  if (!onClaudeHost()) {
    postCommand('provider_index_failed', report({ service: 'claude', message: 'Open or log into Claude first.' }));
    return;
  }
  let lastError = null;
  for (const wait of ATTEMPT_WAITS_MS) {
    if (wait) await sleep(wait);
    let threads;
    try {
      threads = await fetchThreadsOnce();
    } catch (error) {
      lastError = error;
      continue;
    }
    log('indexed ' + threads.length + ' conversations');
    postCommand('finish_provider_thread_index', report({ service: 'claude', threads: threads }));
    return;
  }
  postCommand('provider_index_failed', report({
    service: 'claude', message: lastError && lastError.message ? lastError.message : String(lastError),
  }));
}

run();
