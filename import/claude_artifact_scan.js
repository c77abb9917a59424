// Collects the drawings of one Claude conversation from the Claude page that shows it: the
// sources of the rendered widget drawings (read from their request inspector) and of the
// drawing files in the conversation's sandbox, each paired with the reply that carries a drawing
// marker, handed to attach_provider_artifacts. Runs after the calling piece (postCommand,
// errorText) and the Claude page piece inside the script's own function.
const payload = __PAYLOAD__;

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
    state.orgId = organizationId(await fetchJson('/api/organizations'));
    const tree = await fetchJson('/api/organizations/' + seg(state.orgId) + '/chat_conversations/' +
      seg(payload.remoteThreadId) + '?tree=True&rendering_mode=messages');
    const list = tree && Array.isArray(tree.chat_messages) ? tree.chat_messages : [];
    const messages = conversationMessages(list, tree ? tree.current_leaf_message_uuid : null);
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
      ovCutChars(String(window.location.pathname || ''), LOGGED_PATH_CHARS) + ')');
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
      textPrefix: message ? ovCutChars(blockText(message).trim(), PREFIX_CHARS) : '',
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
