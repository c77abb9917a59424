// ---- The network reply capture -------------------------------------------------------------

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function contentText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(contentText).filter((t) => t !== '').join('\n');
  if (isObject(value)) {
    if (typeof value.text === 'string') return value.text;
    if (typeof value.value === 'string') return value.value;
    if (typeof value.content === 'string') return value.content;
    if (Array.isArray(value.parts)) return contentText(value.parts);
    if (Array.isArray(value.content)) return contentText(value.content);
  }
  return '';
}

function authorRole(value) {
  return isObject(value) && isObject(value.author) && typeof value.author.role === 'string'
    ? value.author.role : '';
}

function firstText(...values) {
  for (const value of values) if (typeof value === 'string' && value !== '') return value;
  return '';
}

function timeOf(value) {
  if (!isObject(value)) return null;
  if (typeof value.create_time === 'number') return value.create_time;
  if (typeof value.update_time === 'number') return value.update_time;
  return null;
}

// The newest whole assistant message in the value, and the id of any assistant message seen.
function findSnapshot(value) {
  const candidates = [];
  let assistantId = null;
  let lastMessage = null;  // the last message of any role: the one later patches change
  let order = 0;
  const visit = (node, depth) => {
    if (depth > 10 || node === null || typeof node !== 'object') return;
    if (Array.isArray(node)) {
      node.forEach((item) => visit(item, depth + 1));
      return;
    }
    const message = isObject(node.message) ? node.message : node;
    const role = firstText(authorRole(message), message.role, authorRole(node), node.role);
    let reply = false;
    let text = '';
    const id = firstText(message.id, message.message_id) || null;
    if (role === 'assistant') {
      const recipient = message.recipient !== undefined ? message.recipient
        : node.recipient !== undefined ? node.recipient : 'all';
      const content = isObject(message.content) ? message.content : isObject(node.content) ? node.content : null;
      const type = content && typeof content.content_type === 'string' ? content.content_type : '';
      if (recipient === 'all' && (type === '' || type === 'text' || type === 'multimodal_text')) {
        reply = true;
        text = contentText(message.content !== undefined ? message.content
          : node.content !== undefined ? node.content : message);
        if (id) assistantId = id;
        if (text !== '') {
          const time = timeOf(message) !== null ? timeOf(message) : timeOf(node) !== null ? timeOf(node) : 0;
          candidates.push({ text, id, time, order: order++ });
        }
      }
    }
    if (role !== '') lastMessage = { id, reply, text };
    for (const key of ['v', 'o', 'data', 'message', 'messages', 'mapping', 'conversation', 'item']) {
      if (!(key in node)) continue;
      const child = node[key];
      if (key === 'message' && child === message) continue;  // already read as the message
      if (key === 'mapping' && isObject(child)) {
        Object.values(child).forEach((entry) => visit(entry, depth + 1));
      } else {
        visit(child, depth + 1);
      }
    }
  };
  visit(value, 0);
  candidates.sort((a, b) => (b.time - a.time) || (b.order - a.order) || (b.text.length - a.text.length));
  return { snapshot: candidates[0] || null, assistantId, lastMessage };
}

const DELTA_PATH = /content|parts|text|answer|response/i;
const NOT_DELTA_PATH = /id|metadata|status|conversation_id|parent/i;
const DELTA_TYPE = /delta|append|stream|response\.output_text|content\.part/;

function patchPath(node) {
  const path = node.p !== undefined ? node.p : node.path;
  if (Array.isArray(path)) return path.join('.');
  return typeof path === 'string' ? path : null;
}

// Texts the value adds to the reply. A patch that appends to the message text ("o": "append",
// or a bare {"v": …} continuing the previous append) is appended as it is; other delta texts
// either extend the text so far or are added to it.
function findDeltas(value, stream) {
  const deltas = [];
  const seen = new Set();
  const add = (text, mode) => {
    if (typeof text !== 'string' || text === '') return;
    if (mode === 'merge') {
      if (seen.has(text)) return;
      seen.add(text);
    }
    deltas.push({ text, mode });
  };
  if (isObject(value) && typeof value.v === 'string' && value.p === undefined &&
      value.path === undefined && value.o === undefined && value.type === undefined) {
    if (stream.appendPath) add(value.v, 'append');
    return deltas;
  }
  const visit = (node, depth) => {
    if (depth > 10 || node === null || typeof node !== 'object') return;
    if (Array.isArray(node)) {
      node.forEach((item) => visit(item, depth + 1));
      return;
    }
    const path = patchPath(node);
    if (path !== null) {
      const isText = DELTA_PATH.test(path) && !NOT_DELTA_PATH.test(path);
      const op = typeof node.o === 'string' ? node.o : typeof node.op === 'string' ? node.op : '';
      stream.appendPath = isText && (op === 'append' || op === '') ? path : null;
      if (isText) {
        const text = contentText(node.v !== undefined ? node.v : node.value);
        add(text, op === 'append' ? 'append' : op === 'replace' ? 'replace' : 'merge');
      }
    }
    const typeValue = firstText(node.type, node.event, node.message_type).toLowerCase();
    if (typeValue && DELTA_TYPE.test(typeValue)) {
      let text = '';
      for (const key of ['delta', 'text', 'content', 'parts']) {
        text = contentText(node[key]);
        if (text !== '') break;
      }
      if (text === '' && isObject(node.item)) text = contentText(node.item.content);
      add(text, 'merge');
    }
    for (const key of ['data', 'delta', 'content', 'item', 'v', 'o', 'ops', 'patches']) {
      if (key in node) visit(node[key], depth + 1);
    }
  };
  visit(value, 0);
  return deltas;
}

// The conversation a stream event names: the first events of a send carry it, at the top or in
// the added message's envelope ("v").
function conversationIdOf(value) {
  if (!isObject(value)) return null;
  if (typeof value.conversation_id === 'string' && value.conversation_id !== '') return value.conversation_id;
  if (isObject(value.v) && typeof value.v.conversation_id === 'string' && value.v.conversation_id !== '') {
    return value.v.conversation_id;
  }
  return null;
}

function requestUrl(input) {
  if (typeof input === 'string') return input;
  if (input && typeof input.url === 'string') return input.url;
  if (input && typeof input.href === 'string') return input.href;
  return '';
}

function requestMethod(input, init) {
  const method = (init && init.method) || (input && typeof input === 'object' && input.method) || 'GET';
  return String(method).toUpperCase();
}

function requestPath(url) {
  try {
    return new URL(url, window.location.origin).pathname;
  } catch (_) {
    return String(url).split(/[?#]/)[0];
  }
}

function backendPath(url) {
  return requestPath(url);
}

function isSendPath(url) {
  const path = requestPath(url);
  return /\/backend-api\/codex\/responses$/i.test(path) || /\/backend-api\/(?:f\/)?conversation$/i.test(path);
}

// The id of the user's message that the page's send request carries: the provider's own name
// for the message, by which a later sync knows the send's conversation.
function sentMessageIdOf(init) {
  try {
    const body = init && typeof init.body === 'string' ? JSON.parse(init.body) : null;
    const messages = isObject(body) && Array.isArray(body.messages) ? body.messages : [];
    for (const message of messages) {
      if (authorRole(message) === 'user' && typeof message.id === 'string' && message.id !== '') return message.id;
    }
  } catch (_) {}
  return null;
}

function installNetworkReplyCapture() {
  // textId: the reply message whose text latestText holds.
  const state = { latestText: '', textId: null, done: false, sawSend: false, sawNetworkChunk: false,
                  capturedMessageId: null, conversationId: null };
  const queries = {
    latestText: () => state.latestText,
    isDone: () => state.done,
    sawSend: () => state.sawSend,
    sawAcceptedSendSignal: () => state.sawSend || state.sawNetworkChunk || state.latestText !== '',
    getMessageId: () => state.capturedMessageId,
    conversationId: () => state.conversationId,
    restore: () => {},
  };
  const replaced = window.fetch;
  if (typeof replaced !== 'function') return queries;

  const finishText = () => {
    if (state.latestText === '') return;
    state.done = true;
    streamAssistant(state.latestText, true, null);
  };

  const absorb = (value, stream) => {
    if (!state.conversationId) state.conversationId = conversationIdOf(value);
    const found = findSnapshot(value);
    if (found.assistantId) state.capturedMessageId = found.assistantId;
    // Patches change the message the stream last started: a tool call, hidden reasoning or
    // the user's own message never adds to the reply, and a new reply message starts afresh.
    if (found.lastMessage) {
      const message = found.lastMessage;
      if (message.reply && stream.replyStarted && message.id !== stream.replyId && !found.snapshot) {
        state.latestText = message.text;
        state.textId = message.id;
      }
      stream.inReply = message.reply;
      if (message.reply) {
        if (!stream.replyStarted && !found.snapshot && state.latestText === '') state.textId = message.id;
        stream.replyStarted = true;
        stream.replyId = message.id;
      }
    }
    if (found.snapshot) {
      const snap = found.snapshot;
      if (snap.id) state.capturedMessageId = snap.id;
      // Snapshots of one message only grow; one of another message (the final answer after
      // a longer commentary and a tool call) is a new reply and replaces the text.
      const otherMessage = Boolean(snap.id) && state.textId !== null && snap.id !== state.textId;
      if (otherMessage || snap.text.length >= state.latestText.length) {
        state.latestText = snap.text;
        if (snap.id) state.textId = snap.id;
      }
      bridgeTiming('first_network_snapshot', 'chars=' + state.latestText.length);
      streamAssistant(state.latestText, false, null);
      return;
    }
    if (stream.inReply === false) return;
    for (const delta of findDeltas(value, stream)) {
      const before = state.latestText;
      if (delta.mode === 'append') {
        state.latestText = before + delta.text;
      } else if (delta.mode === 'replace') {
        state.latestText = delta.text;
      } else {
        if (delta.text === before || before.startsWith(delta.text)) continue;
        state.latestText = delta.text.startsWith(before) ? delta.text : before + delta.text;
      }
      if (state.latestText === before) continue;
      bridgeTiming('first_network_delta', 'chars=' + state.latestText.length);
      streamAssistant(state.latestText, false, null);
    }
  };

  const handleLine = (line, stream) => {
    const trimmed = line.trim();
    if (!trimmed.startsWith('data:')) return;
    const data = trimmed.slice(5).replace(/^\s+/, '');
    if (data === '' || data === '[DONE]') {
      finishText();
      return;
    }
    try {
      absorb(JSON.parse(data), stream);
    } catch (_) {}
  };

  const handlePiece = (piece, stream) => {
    if (piece.includes('data:')) {
      piece.split(/\r?\n/).forEach((line) => handleLine(line, stream));
      return;
    }
    if (piece.trim() === '') return;
    try {
      absorb(JSON.parse(piece), stream);
    } catch (_) {}
  };

  const watch = async (response) => {
    const contentType = (response.headers && response.headers.get('content-type')) || '';
    if (!/json|event-stream|text/i.test(contentType)) return;
    const stream = { appendPath: null, inReply: null, replyStarted: false, replyId: null };
    try {
      const reader = response.body && typeof response.body.getReader === 'function'
        ? response.body.getReader() : null;
      if (!reader) {
        handlePiece(await response.text(), stream);
        finishText();
        return;
      }
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const chunk = await reader.read();
        if (chunk.done) break;
        const decoded = decoder.decode(chunk.value, { stream: true });
        if (!state.sawNetworkChunk && decoded.trim() !== '') {
          state.sawNetworkChunk = true;
          bridgeTiming('first_network_chunk', 'chars=' + decoded.length + ' type=' + contentType);
        }
        buffer += decoded;
        const pieces = buffer.split(/\n{2,}/);
        buffer = pieces.pop();
        pieces.forEach((piece) => handlePiece(piece, stream));
      }
      buffer += decoder.decode();
      handlePiece(buffer, stream);
      finishText();
    } catch (error) {
      console.error('[Orvanel] network reply capture failed', error);
    }
  };

  // Noted natively before the request is let go, once this run pressed send: a kill from then on
  // leaves the store knowing which message is the send's. A note refused or failed holds
  // nothing back.
  let messageNoted = false;
  const noteSentMessage = async (init) => {
    const sent = window.__orvanelSentBridgeAttempts;
    if (messageNoted || !sent || !sent.has(payload.attemptId)) return;
    const messageId = sentMessageIdOf(init);
    const invoke = resolveInvoke();
    if (!messageId || !invoke) return;
    messageNoted = true;
    try {
      await invoke('note_provider_send_click', { threadId: payload.threadId, service: payload.service,
                                                 attemptId: payload.attemptId, messageId: messageId });
      bridgeTiming('sent_message_noted');
    } catch (error) {
      bridgeTiming('sent_message_not_noted', errorText(error));
    }
  };

  const wrapper = function fetch(input, init) {
    const url = requestUrl(input);
    const method = requestMethod(input, init);
    const self = this;
    const args = arguments;
    const leaving = method === 'POST' && isSendPath(url) ? noteSentMessage(init) : null;
    const go = () => replaced.apply(self, args);
    return (leaving ? leaving.then(go) : go()).then((response) => {
      try {
        if (method === 'POST' && url.includes('/backend-api/')) {
          bridgeTiming('backend_post_seen', backendPath(url) + ' status=' + response.status);
        }
        if (method === 'POST' && isSendPath(url)) {
          state.sawSend = true;
          bridgeTiming('send_fetch_seen', backendPath(url) + ' status=' + response.status);
          watch(response.clone());
        }
      } catch (error) {
        console.error('[Orvanel] network reply capture failed', error);
      }
      return response;
    });
  };
  window.fetch = wrapper;
  queries.restore = () => {
    if (window.fetch === wrapper) window.fetch = replaced;
  };
  return queries;
}
