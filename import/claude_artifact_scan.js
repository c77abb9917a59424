// Collects the drawings of one Claude conversation from the Claude page that shows it: the
// sources of the rendered widget drawings (read from their request inspector) and of the
// drawing files in the conversation's sandbox, each paired with the reply that carries a drawing
// marker, handed to attach_provider_artifacts. Runs after the calling piece (postCommand,
// errorText) inside the script's own function.
const payload = __PAYLOAD__;

const ROOT = '00000000-0000-4000-8000-000000000000';
const ARTIFACT_RE = /this block is not supported on your current device/i;
const ARTIFACT_MARKER = '\n\n*🎨 Claude drawing*\n\n';

const WIDGET_HOST = 'claudeusercontent.com';
const LOOKS = 30;
const LOOK_WAIT_MS = 1000;
const ANCESTORS = 14;
const FIBER_LEVELS = 8;
const PROPS_DEPTH = 6;
const KEYS_PER_OBJECT = 40;
const PATH_PREFIX = '/mnt/';
const SANDBOX_TRIES = 6;
const SANDBOX_WAIT_MS = 2500;
const INSPECTOR_OPEN_MS = 900;
const INSPECTOR_CLOSE_MS = 250;
const MIN_SOURCE_CHARS = 40;
const PREFIX_CHARS = 120;
const LOGGED_PATH_CHARS = 50;
const INSPECTOR_LABEL = 'View request/response';

function log(line) {
  postCommand('debug_log', { message: '[claude-artifacts] ' + line });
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

function parseWidgetCode(codeText) {
  const textValue = String(codeText);
  const key = textValue.indexOf('widget_code');
  if (key < 0) return null;
  const colon = textValue.indexOf(':', key);
  const first = textValue.indexOf('`', colon < 0 ? 0 : colon);
  const last = textValue.lastIndexOf('`');
  if (first < 0 || last < 0 || last <= first) return null;
  return textValue.slice(first + 1, last)
    .split('\\"').join('"')
    .split('\\`').join('`')
    .split('\\n').join('\n')
    .split('\\t').join('\t')
    .split('\\\\').join('\\');
}

function isInspectorButton(button) {
  const label = (button.getAttribute('aria-label') || '') + (button.innerText || button.textContent || '');
  return label.indexOf(INSPECTOR_LABEL) >= 0;
}

function drawingContainer(iframe) {
  let element = iframe.parentElement;
  for (let i = 0; i < ANCESTORS && element; i++, element = element.parentElement) {
    const button = Array.from(element.querySelectorAll('button')).find(isInspectorButton);
    if (button) return { container: element, button: button };
  }
  return null;
}

function fiberFilePath(cell) {
  try {
    const key = Object.keys(cell).find((k) => k.indexOf('__reactFiber') === 0 || k.indexOf('__reactProps') === 0);
    if (!key) return null;
    const walked = new Set();
    // The first "/mnt/" text in the value, looking down to PROPS_DEPTH levels below the props.
    const walk = (value, depth) => {
      if (typeof value === 'string') return value.indexOf(PATH_PREFIX) === 0 ? value : null;
      if (!value || typeof value !== 'object' || walked.has(value) || depth > PROPS_DEPTH) return null;
      walked.add(value);
      for (const k of Object.keys(value).slice(0, KEYS_PER_OBJECT)) {
        let inner;
        try {
          inner = value[k];
        } catch (_) {
          continue;
        }
        const found = walk(inner, depth + 1);
        if (found) return found;
      }
      return null;
    };
    let record = cell[key];
    for (let level = 0; level < FIBER_LEVELS && record; level++) {
      const found = walk(record.memoizedProps, 0);
      if (found) return found;
      record = record.return;
    }
    return null;
  } catch (_) {
    return null;
  }
}

async function fetchSandboxFile(orgId, path) {
  const url = '/api/organizations/' + seg(orgId) + '/conversations/' + seg(payload.remoteThreadId) +
    '/wiggle/download-file?path=' + encodeURIComponent(path);
  for (let attempt = 0; attempt < SANDBOX_TRIES; attempt++) {
    try {
      const response = await fetch(url, { credentials: 'include' });
      if (response.ok) return await response.text();
      if (response.status !== 502 && response.status !== 503) return null;
    } catch (_) {}
    await sleep(SANDBOX_WAIT_MS);
  }
  return null;
}

function drawingFrames() {
  return Array.from(document.querySelectorAll('iframe'))
    .filter((f) => String(f.getAttribute('src') || '').indexOf(WIDGET_HOST) >= 0);
}

function artifactCells() {
  return Array.from(document.querySelectorAll('.artifact-block-cell'));
}

async function assistantMessages(state) {
  try {
    const orgs = await getJson('/api/organizations');
    let org = null;
    if (Array.isArray(orgs)) {
      org = orgs.find((o) => o && Array.isArray(o.capabilities) && o.capabilities.length > 0) || orgs[0] || null;
    }
    state.orgId = org ? (org.uuid || org.id) : null;
    const tree = await getJson('/api/organizations/' + seg(state.orgId) + '/chat_conversations/' +
      seg(payload.remoteThreadId) + '?tree=True&rendering_mode=messages');
    const list = tree && Array.isArray(tree.chat_messages) ? tree.chat_messages : [];
    let messages = activeBranch(list, tree ? tree.current_leaf_message_uuid : null);
    if (!messages.length) {
      messages = list.filter((m) => m && typeof m === 'object')
        .map((m, order) => ({ m, order }))
        .sort((a, b) => ((Number(a.m.index) || 0) - (Number(b.m.index) || 0)) || (a.order - b.order))
        .map((x) => x.m);
    }
    return messages.filter((m) => m && m.sender === 'assistant');
  } catch (error) {
    log('api fetch failed: ' + errorText(error));
    return [];
  }
}

function documentOrder(a, b) {
  if (a.element === b.element) return 0;
  return a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
}

async function readWidget(unit) {
  let source = null;
  try {
    unit.button.click();
    await sleep(INSPECTOR_OPEN_MS);
    const code = Array.from(document.querySelectorAll('code'))
      .find((c) => String(c.innerText || c.textContent || '').indexOf('widget_code') >= 0);
    if (code) source = parseWidgetCode(code.innerText || code.textContent || '');
  } catch (_) {
    source = null;
  }
  try {
    unit.button.click();
  } catch (_) {}
  await sleep(INSPECTOR_CLOSE_MS);
  return source;
}

async function run() {
  let frames = [];
  let cells = [];
  for (let look = 0; look < LOOKS; look++) {
    frames = drawingFrames();
    cells = artifactCells();
    if (frames.length || cells.length) break;
    if (look + 1 < LOOKS) await sleep(LOOK_WAIT_MS);
  }
  if (!frames.length && !cells.length) {
    log('no rendered drawings found (fcr=' + document.querySelectorAll('.font-claude-response').length +
      ' iframes=' + document.querySelectorAll('iframe').length + ' cells=0 url=' +
      String(window.location.pathname || '').slice(0, LOGGED_PATH_CHARS) + ')');
    return;
  }

  const units = [];
  const taken = new Set();
  for (const frame of frames) {
    const found = drawingContainer(frame);
    if (!found || taken.has(found.container)) continue;
    taken.add(found.container);
    units.push({ kind: 'mcp', element: found.container, button: found.button });
  }
  for (const cell of cells) {
    if (taken.has(cell)) continue;
    const path = fiberFilePath(cell);
    if (!path || !/\.(svg|html?)$/i.test(path)) continue;
    taken.add(cell);
    units.push({ kind: 'file', element: cell, path: path });
  }
  if (!units.length) {
    log('drawings present but neither inspector nor file path reachable');
    return;
  }
  units.sort(documentOrder);

  const state = { orgId: null };
  const assistants = await assistantMessages(state);
  const markers = assistants.filter((m) => blockText(m).indexOf('🎨') >= 0);

  const artifacts = [];
  for (let n = 0; n < units.length; n++) {
    const unit = units[n];
    const at = markers.length - units.length + n;
    const message = at >= 0 && at < markers.length ? markers[at] : null;
    let source = null;
    let type = 'html';
    if (unit.kind === 'file') {
      source = state.orgId ? await fetchSandboxFile(state.orgId, unit.path) : null;
      type = /\.svg$/i.test(unit.path) ? 'svg' : 'html';
    } else {
      source = await readWidget(unit);
    }
    if (typeof source !== 'string' || source.trim().length <= MIN_SOURCE_CHARS) continue;
    artifacts.push({
      textPrefix: message ? Array.from(blockText(message).trim()).slice(0, PREFIX_CHARS).join('') : '',
      source: source,
      artifactType: type,
      messageId: message && message.uuid ? String(message.uuid) : '',
    });
  }
  if (artifacts.length) {
    postCommand('attach_provider_artifacts', {
      service: 'claude', remoteThreadId: payload.remoteThreadId, artifacts: artifacts,
    });
  }
  log('drawings rendered=' + units.length + ' extracted=' + artifacts.length);
}

run().catch((error) => log('scan error: ' + errorText(error)));
