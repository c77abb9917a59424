// Sends one message, or one edit of an earlier message, through the Claude web app's own web
// API from inside the signed-in page, and reports the streamed reply. Runs after the calling
// piece (postCommand, resolveInvoke, errorText), the Claude page piece and the page's record of
// the send attempts (isCancelled, noteSendPress) inside the script's own function. Every report names the service "claude".
const payload = __PAYLOAD__;

const STALL_MS = 120000;
const STALL_CHECK_MS = 5000;
const PARTIAL_INTERVAL_MS = 450;
const READ_WAITS_MS = [0, 600, 1500];
const ATTACHMENT_CAP = 20;
const ERROR_DETAIL_CHARS = 200;
const SESSION_EXPIRED =
  'Your Claude session expired. Open Claude (Window menu), log in, then send again.';
const STALLED = 'Claude stopped responding (stream stalled). Please try again.';
const ACCEPTED = 'Prompt accepted by Claude. Waiting for the reply...';

// An edit is known by its node id, or by the attempt id an edit is given when the caller had
// no node id: such a run must never turn into a new message.
const isEdit = payload.editNodeId !== null ||
  String(payload.attemptId).indexOf('edit_attempt_') === 0;

// Thrown to end the run quietly once the user stopped it.
const CANCELLED = { cancelled: true };

function stopIfCancelled() {
  if (isCancelled()) throw CANCELLED;
}

function log(line) {
  postCommand('debug_log', { message: '[claude-bridge] ' + line });
}

function fail(message) {
  postCommand('provider_bridge_failed', {
    threadId: payload.threadId, service: 'claude', attemptId: payload.attemptId, message: message,
  });
}

function report(status, message) {
  postCommand('provider_bridge_status', {
    threadId: payload.threadId, service: 'claude', status: status, message: message,
    attemptId: payload.attemptId,
  });
}

function orgPath(orgId) {
  return '/api/organizations/' + seg(orgId);
}

function httpError(status, path) {
  return new Error(status + ' from ' + path);
}

// Every request of the run goes through here, so a stop stops the next request whatever it is.
function request(path, init) {
  stopIfCancelled();
  return fetch(path, Object.assign({ credentials: 'include' }, init));
}

// Reads may be retried: a network error, a server error or 429 waits and tries again.
async function getJson(path) {
  let lastError = null;
  for (let attempt = 0; attempt < READ_WAITS_MS.length; attempt++) {
    if (READ_WAITS_MS[attempt] > 0) await sleep(READ_WAITS_MS[attempt]);
    let response;
    try {
      response = await request(path, { headers: { accept: 'application/json' } });
    } catch (error) {
      if (error === CANCELLED) throw error;
      lastError = error;
      continue;
    }
    if (response.ok) return await response.json();
    if (response.status >= 500 || response.status === 429) {
      lastError = httpError(response.status, path);
      continue;
    }
    throw httpError(response.status, path);
  }
  throw lastError;
}

// Writes are tried once only, so nothing is ever posted twice.
async function postJson(path, body) {
  const response = await request(path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json' },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw httpError(response.status, path);
  try {
    return JSON.parse(await response.text());
  } catch (_) {
    return {};
  }
}

async function findOrgId() {
  const orgs = await getJson('/api/organizations');
  const list = Array.isArray(orgs) ? orgs.filter((o) => o && typeof o === 'object') : [];
  const org = list.find((o) => Array.isArray(o.capabilities) && o.capabilities.length > 0) ||
    list[0];
  const id = org ? (org.uuid !== undefined && org.uuid !== null && org.uuid !== '' ? org.uuid : org.id)
    : undefined;
  if (id === undefined || id === null || id === '') throw new Error('no organization found');
  return id;
}

function hex(bytes) {
  return Array.from(bytes, (b) => (b + 0x100).toString(16).slice(1)).join('');
}

function newUuid() {
  const c = window.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') {
    c.getRandomValues(bytes);
  } else {
    for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const h = hex(bytes);
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) +
    '-' + h.slice(20);
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

// The parent of an edit: the edited message's own parent, so the new text becomes its sibling.
// Nothing when the message is not in the tree: branching from the leaf would post a new message.
function editParent(conversation) {
  const messages = Array.isArray(conversation.chat_messages) ? conversation.chat_messages
    : Array.isArray(conversation.messages) ? conversation.messages : [];
  const edited = messages.find((m) => m && m.uuid === payload.editNodeId);
  return edited ? textOr(edited.parent_message_uuid, null) : null;
}

async function takeAttachments() {
  const invoke = resolveInvoke();
  if (!invoke) return [];
  try {
    const list = await invoke('take_bridge_attachments', { attemptId: payload.attemptId });
    return Array.isArray(list) ? list : [];
  } catch (error) {
    log('take_bridge_attachments failed ' + errorText(error));
    return [];
  }
}

async function uploadAttachments(orgId, convUuid) {
  stopIfCancelled();
  let attachments = await takeAttachments();
  if (attachments.length > ATTACHMENT_CAP) {
    log('capping ' + attachments.length + ' attachments to ' + ATTACHMENT_CAP);
    attachments = attachments.slice(0, ATTACHMENT_CAP);
  }
  const path = orgPath(orgId) + '/conversations/' + seg(convUuid) + '/wiggle/upload-file';
  const fileIds = [];
  for (const attachment of attachments) {
    const name = attachment && typeof attachment.name === 'string' && attachment.name !== ''
      ? attachment.name : 'file';
    try {
      stopIfCancelled();
      // Only a data URL is read: anything else would be fetched from the page's origin.
      const dataUrl = attachment && attachment.dataUrl;
      if (typeof dataUrl !== 'string' || !/^data:/i.test(dataUrl)) {
        throw new Error('no data URL for ' + name);
      }
      const data = await (await fetch(dataUrl)).blob();
      const form = new FormData();
      form.append('file', data, name);
      const response = await request(path, { method: 'POST', body: form });
      if (!response.ok) {
        log('upload failed ' + response.status);
        continue;
      }
      const answer = await response.json();
      const fileId = answer && answer.file_uuid;
      if (typeof fileId !== 'string' || fileId === '') {
        log('upload err no file_uuid for ' + name);
        continue;
      }
      fileIds.push(fileId);
      log('uploaded ' + name + ' -> ' + fileId);
    } catch (error) {
      if (error === CANCELLED) throw error;
      log('upload err ' + errorText(error));
    }
  }
  return fileIds;
}

function timeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch (_) {
    return 'UTC';
  }
}

// The text an event adds to the reply, and the assistant message id it names.
function handleEvent(event, state) {
  if (!event || typeof event !== 'object') return '';
  if (typeof event.type === 'string') state.types.add(event.type);
  if (event.type === 'message_start' && event.message && typeof event.message.uuid === 'string') {
    state.messageId = event.message.uuid;
  }
  // The stream's start is the provider's word that it took the message, long before the
  // first text when the model thinks first.
  if (event.type === 'message_start' && !state.accepted && !isCancelled()) {
    state.accepted = true;
    report('accepted', ACCEPTED);
  }
  if (event.type === 'content_block_delta' && event.delta && event.delta.type === 'text_delta' &&
      typeof event.delta.text === 'string') {
    return event.delta.text;
  }
  if (event.type === 'completion' && typeof event.completion === 'string') return event.completion;
  return '';
}

function handleLine(line, state) {
  if (line.endsWith('\r')) line = line.slice(0, -1);
  if (!line.startsWith('data:')) return '';
  const data = line.slice(5).trim();
  if (data === '' || data === '[DONE]') return '';
  try {
    return handleEvent(JSON.parse(data), state);
  } catch (_) {
    return '';
  }
}

async function readStream(body, state) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let lastChunkAt = Date.now();
  let lastPartialAt = null;
  const stallCheck = setInterval(() => {
    if (Date.now() - lastChunkAt > STALL_MS) {
      state.stalled = true;
      try {
        Promise.resolve(reader.cancel()).catch(() => {});
      } catch (_) {}
    }
  }, STALL_CHECK_MS);
  try {
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (_) {
        break;
      }
      if (chunk.done || state.stalled) break;
      lastChunkAt = Date.now();
      if (isCancelled()) {
        try {
          Promise.resolve(reader.cancel()).catch(() => {});
        } catch (_) {}
        break;
      }
      buffer += decoder.decode(chunk.value, { stream: true });
      let newline;
      while ((newline = buffer.indexOf('\n')) !== -1) {
        const line = buffer.slice(0, newline);
        buffer = buffer.slice(newline + 1);
        const added = handleLine(line, state);
        if (added === '') continue;
        state.reply += added;
        if (isEdit) continue;
        const now = Date.now();
        if (lastPartialAt === null || now - lastPartialAt > PARTIAL_INTERVAL_MS) {
          lastPartialAt = now;
          postCommand('stream_provider_bridge_turn', {
            threadId: payload.threadId, service: 'claude', attemptId: payload.attemptId,
            assistantText: state.reply, isFinal: false,
          });
        }
      }
    }
  } finally {
    clearInterval(stallCheck);
  }
}

async function run() {
  if (isCancelled()) return;
  if (!onClaudeHost()) {
    fail('Open or log into Claude first.');
    return;
  }
  if (isEdit && (typeof payload.editNodeId !== 'string' || payload.editNodeId === '')) {
    fail('Edit error: the edited message has no Claude message id.');
    return;
  }
  const target = payload.targetRemoteThreadId;
  const needsNew = payload.startNewChat === true || typeof target !== 'string' || target === '' ||
    target.indexOf('local-') === 0;
  if (isEdit && needsNew) {
    fail('Edit error: this thread has no Claude conversation to edit.');
    return;
  }
  try {
    const orgId = await findOrgId();
    let convUuid = target;
    let parent = ROOT;
    let model = null;
    if (needsNew) {
      try {
        const latest = await getJson(orgPath(orgId) + '/chat_conversations?limit=1');
        if (Array.isArray(latest) && latest[0]) model = textOr(latest[0].model, null);
      } catch (error) {
        if (error === CANCELLED) throw error;
      }
      convUuid = newUuid();
      await postJson(orgPath(orgId) + '/chat_conversations', { uuid: convUuid, name: '' });
    } else {
      const conversation = await getJson(orgPath(orgId) + '/chat_conversations/' +
        seg(convUuid) + '?tree=True&rendering_mode=messages') || {};
      model = textOr(conversation.model, null);
      if (isEdit) {
        parent = editParent(conversation);
        if (parent === null) {
          fail('Edit error: the edited message was not found in the Claude conversation.');
          return;
        }
      } else {
        parent = textOr(conversation.current_leaf_message_uuid, ROOT);
      }
    }
    log('send conv=' + convUuid + ' parent=' + parent + ' model=' + model + ' new=' + needsNew +
      ' edit=' + (payload.editNodeId || ''));

    let fileIds = [];
    if (payload.attachmentCount > 0) fileIds = await uploadAttachments(orgId, convUuid);

    const body = {
      prompt: payload.message,
      parent_message_uuid: parent,
      timezone: timeZone(),
      locale: (window.navigator && window.navigator.language) || 'en-US',
      rendering_mode: 'messages',
    };
    if (model !== null) body.model = model;
    if (fileIds.length > 0) body.files = fileIds;
    stopIfCancelled();
    // Stored before the completion is posted: a kill after it leaves the store knowing the
    // message may be out, so the next start offers no second send of it. A new conversation
    // is named in it, so a kill leaves its thread bound and the next sync tells.
    const note = await noteSendPress('claude', needsNew ? convUuid : null);
    if (note.error !== null) {
      fail(unnotedSendText('posting it to Claude', note.error));
      return;
    }
    if (!note.go) return;
    window.__orvanelSentBridgeAttempts.add(payload.attemptId);
    const response = await request(orgPath(orgId) + '/chat_conversations/' + seg(convUuid) +
      '/completion', {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'text/event-stream' },
      body: JSON.stringify(body),
    });
    const contentType = (response.headers && response.headers.get('content-type')) || '';
    log('completion status=' + response.status + ' ct=' + contentType);
    if (response.status === 401 || response.status === 403) {
      report('needs_login', SESSION_EXPIRED);
      return;
    }
    if (!response.ok || !response.body) {
      let detail = '';
      try {
        detail = String(await response.text()).slice(0, ERROR_DETAIL_CHARS);
      } catch (_) {}
      fail('Claude completion HTTP ' + response.status + (detail ? ': ' + detail : ''));
      return;
    }

    const state = { reply: '', messageId: null, types: new Set(), stalled: false, accepted: false };
    await readStream(response.body, state);
    const types = Array.from(state.types).join(',');
    log('stream done types=[' + types + '] chars=' + state.reply.length + ' edit=' +
      (payload.editNodeId || '') + (state.stalled ? ' STALLED' : ''));
    if (isCancelled()) return;
    if (state.stalled && state.reply.trim() === '') {
      fail(STALLED);
      return;
    }
    if (isEdit) {
      postCommand('import_provider_thread', { service: 'claude', remoteThreadId: convUuid });
      report('done', 'Edit applied.');
      return;
    }
    if (state.reply.trim() === '') {
      fail('Empty reply from Claude (event types: ' + types + ').');
      return;
    }
    log('captured ' + state.reply.length + ' chars, conv=' + convUuid);
    postCommand('finish_provider_bridge_turn', {
      threadId: payload.threadId, service: 'claude', attemptId: payload.attemptId,
      assistantText: state.reply, remoteThreadId: convUuid, sourceNodeId: state.messageId,
    });
  } catch (error) {
    if (error === CANCELLED) return;
    fail(errorText(error));
  }
}

run();
