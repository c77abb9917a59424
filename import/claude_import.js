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

// Claude's hidden reasoning of older replies stands in the text between these tags; the
// reply the user read is what is left.
const HIDDEN_THINKING = /<antThinking>[\s\S]*?(<\/antThinking>\s*|$)/g;

function visibleText(m, text) {
  return m.sender === 'human' ? text : text.replace(HIDDEN_THINKING, '');
}

// The message's uploads: pictures (their preview, else thumbnail, on the page's own origin)
// and the names of the other files.
function uploads(m) {
  const files = [];
  for (const list of [m.files_v2, m.files, m.attachments]) {
    if (Array.isArray(list)) files.push(...list.filter((f) => f && typeof f === 'object'));
  }
  const pictures = [];
  const names = [];
  const seen = new Set();
  for (const f of files) {
    const key = f.file_uuid || f.uuid || f.id || f.file_name;
    if (key && seen.has(key)) continue;
    if (key) seen.add(key);
    const address = [f.preview_url, f.thumbnail_url, f.preview_asset && f.preview_asset.url,
      f.thumbnail_asset && f.thumbnail_asset.url].find((a) => typeof a === 'string' && /^\/(?!\/)/.test(a));
    if (f.file_kind === 'image' && address) pictures.push(address);
    else if (typeof f.file_name === 'string' && f.file_name.trim()) names.push(f.file_name.trim());
  }
  return { pictures, names };
}

const PICTURE_WAIT_MS = 20000;

// A picture's answer and bytes, or null once the bound passed without them: a download that
// never answers counts as not fetched.
function pictureBytes(address) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), PICTURE_WAIT_MS);
    (async () => {
      const response = await fetch(address, { credentials: 'include' });
      if (!response.ok) return null;
      // Image bytes of the type named, never a web page answered in the picture's place.
      const type = ovPictureType(response.headers && response.headers.get('content-type'));
      const bytes = new Uint8Array(await response.arrayBuffer());
      return ovIsPictureBytes(type, bytes) ? { type, bytes } : null;
    })().then((got) => { clearTimeout(timer); resolve(got); }, () => { clearTimeout(timer); resolve(null); });
  });
}

// A picture as a data address, or null: the stored copy must show without Claude's session.
async function pictureData(address) {
  try {
    const got = await pictureBytes(address);
    if (!got) return null;
    const { type, bytes } = got;
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return 'data:' + type + ';base64,' + btoa(binary);
  } catch (_) {
    return null;
  }
}

// The conversation's own last change (ms); null when the answer gives none.
function updatedAt(tree) {
  const at = tree ? Date.parse(tree.updated_at) : NaN;
  return Number.isFinite(at) && at > 0 ? at : null;
}

function collapsed(text) {
  return String(text).split(/\s+/).filter(Boolean).join(' ');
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
  const artifacts = [];
  let asked = 0;
  let missing = 0;
  // By message: the stored pictures of a message stay for those not fetched now.
  const missingByNode = {};
  for (const m of messages) {
    const { pictures, names } = uploads(m);
    const imageUrls = [];
    for (const address of pictures) {
      asked += 1;
      const data = await pictureData(address);
      if (data) {
        imageUrls.push(data);
      } else {
        missing += 1;
        if (m.uuid) missingByNode[m.uuid] = (missingByNode[m.uuid] || 0) + 1;
      }
    }
    let text = visibleText(m, blockText(m));
    if (m.sender !== 'human') {
      const inline = splitInlineArtifacts(text);
      if (inline.artifacts.length) {
        // A reply of an artifact alone is named by its title.
        text = inline.text || inline.artifacts.map((a) => a.title).filter(Boolean).join('\n');
        for (const a of inline.artifacts) {
          if (a.source.trim()) {
            artifacts.push({ textPrefix: collapsed(text).slice(0, 120), source: a.source, artifactType: a.type,
              messageId: m.uuid || '' });
          }
        }
      }
    }
    // A message of files alone (a picture, a document) is a turn all the same; one of pictures
    // that could not be fetched keeps its place, and the next sync fills it in.
    if (!text.trim() && !imageUrls.length) text = names.join('\n');
    if (!text.trim() && !imageUrls.length && !pictures.length) continue;
    turns.push({
      role: m.sender === 'human' ? 'user' : 'assistant',
      plainText: text,
      renderedHtml: null,
      imageUrls: imageUrls.length ? imageUrls : null,
      createdAt: createdAt(m),
      source: 'claude-api',
      sourceNodeId: m.uuid || null,
    });
  }
  log('importing ' + turns.length + ' turns for ' + payload.remoteThreadId +
    (missing ? ' (' + missing + ' pictures could not be fetched)' : ''));
  postCommandOrReport('finish_provider_thread_import', {
    service: 'claude', remoteThreadId: payload.remoteThreadId,
    title: (tree && tree.name) || DEFAULT_TITLE, turns, silent: false,
    ...(updatedAt(tree) ? { updatedAt: updatedAt(tree) } : {}),
    ...(asked ? { debugInfo: { picturesAsked: asked, picturesNotFetched: missing,
      ...(missing ? { picturesNotFetchedByNode: missingByNode } : {}) } } : {}),
  }, (text) => postCommand('provider_import_failed', {
    service: 'claude', remoteThreadId: payload.remoteThreadId, message: 'Import refused: ' + text,
  }));
  // After the import, whose thread they attach to.
  if (artifacts.length) {
    postCommand('attach_provider_artifacts', { service: 'claude', remoteThreadId: payload.remoteThreadId, artifacts });
  }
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
