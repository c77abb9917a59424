// What one message of a ChatGPT conversation gives, as its conversation endpoint answers it:
// its text, its pictures, its time, whether it is a turn at all, and the turns a list of such
// entries makes (tool pictures carried to the reply they belong to).
// No DOM and no requests. Like chatgpt_extract.js, which it comes before, this text goes
// unchanged into the page scripts that import (its functions become locals of the script's own
// function).

const OV_SECONDS_LIMIT = 10000000000;
const OV_PLACEHOLDER_AGE_MS = 100000;
const OV_THOUGHT_NOTE = /^thought for \d+\s*[smh]?$/i;
const OV_LOADABLE_ADDRESS = /^(https?:|blob:|data:image\/)/i;
const OV_IMAGE_KEY = /image|img|url|src|asset|file/i;

function ovPageGlobal() {
  return typeof window === 'object' && window ? window : globalThis;
}

function ovIsObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function ovHasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function partsToText(content) {
  if (content === undefined || content === null) return '';
  if (typeof content === 'string') return content;
  if (typeof content !== 'object') return '';
  let parts = content.parts;
  if (parts === undefined || parts === null) parts = content.text;
  if (parts === undefined || parts === null) parts = content.content;
  if (parts === undefined || parts === null) parts = [];
  if (typeof parts === 'string') return parts;
  if (!Array.isArray(parts)) return '';
  const pieces = [];
  for (const part of parts) {
    let piece = '';
    if (typeof part === 'string') piece = part;
    else if (ovIsObject(part)) {
      if (typeof part.text === 'string' && part.text) piece = part.text;
      else if (typeof part.content === 'string') piece = part.content;
    }
    if (piece) pieces.push(piece);
  }
  return pieces.join('\n\n').trim();
}

// Loadable image addresses anywhere in the content, found under an image-like property name.
// Nesting deeper than any real answer is not followed.
const OV_WALK_DEPTH = 64;

function imageUrlsFromContent(content) {
  const found = [];
  const visit = (value, name, depth) => {
    if (typeof value === 'string') {
      if (OV_LOADABLE_ADDRESS.test(value) && OV_IMAGE_KEY.test(name) && !found.includes(value)) found.push(value);
      return;
    }
    if (typeof value !== 'object' || value === null || depth >= OV_WALK_DEPTH) return;
    if (Array.isArray(value)) {
      for (const item of value) visit(item, name, depth + 1);
      return;
    }
    for (const key of Object.keys(value)) visit(value[key], key, depth + 1);
  };
  visit(content, '', 0);
  return found;
}

// Provider file ids of the content's image parts: the text after the pointer's last "://".
function assetPointersFromContent(content) {
  const ids = [];
  if (!ovIsObject(content) || !Array.isArray(content.parts)) return ids;
  for (const part of content.parts) {
    if (!ovIsObject(part) || part.content_type !== 'image_asset_pointer') continue;
    if (typeof part.asset_pointer !== 'string') continue;
    const at = part.asset_pointer.lastIndexOf('://');
    const id = at < 0 ? part.asset_pointer : part.asset_pointer.slice(at + 3);
    if (id) ids.push(id);
  }
  return ids;
}

// Milliseconds since the epoch, or null. Numbers below 1e10 are seconds.
function normalizeTime(value) {
  if (value === undefined || value === null || value === 0 || value === '') return null;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    return value < OV_SECONDS_LIMIT ? Math.round(value * 1000) : Math.round(value);
  }
  if (typeof value !== 'string') return null;
  const parsed = Date.parse(value);
  return Number.isFinite(parsed) ? parsed : null;
}

function ovMessageRole(message) {
  const author = ovIsObject(message.author) ? message.author : null;
  if (author && typeof author.role === 'string' && author.role) return author.role;
  return typeof message.role === 'string' ? message.role : '';
}

// The first of the three time fields that is set (null, 0 and empty text count as unset).
function ovMessageTime(message) {
  return message.create_time || message.createTime || message.created_at;
}

function ovIsThoughtNote(text) {
  return OV_THOUGHT_NOTE.test(text.trim());
}

// The names of the files attached to a message (its metadata's attachments), one a line.
function ovAttachmentNames(message) {
  const metadata = ovIsObject(message.metadata) ? message.metadata : null;
  const attachments = metadata && Array.isArray(metadata.attachments) ? metadata.attachments : [];
  const names = [];
  for (const attachment of attachments) {
    const name = ovIsObject(attachment) && typeof attachment.name === 'string' ? attachment.name.trim() : '';
    if (name && !names.includes(name)) names.push(name);
  }
  return names.join('\n');
}

// What one node contributes before its place in a list is known: a turn, images of a tool
// message, or a reason for skipping it. Computed once per node and reused by every branch;
// `text` is the content text, kept for the marker search.
function ovNodeEntry(node, id) {
  const message = node.message;
  if (!ovIsObject(message)) return { skip: 'noMessage', text: '' };
  const role = ovMessageRole(message);
  const recipient = typeof message.recipient === 'string' && message.recipient ? message.recipient : 'all';
  const content = message.content;
  const text = partsToText(content);
  const contentType = ovIsObject(content) && typeof content.content_type === 'string' ? content.content_type : '';
  if (contentType && contentType !== 'text' && contentType !== 'multimodal_text') {
    return { skip: 'contentType', contentType, text };
  }
  if (role === 'tool') {
    // Generated images arrive in tool messages; their pictures belong to the reply, their
    // text never does.
    const imageUrls = imageUrlsFromContent(content);
    const assetPointers = assetPointersFromContent(content);
    if (!imageUrls.length && !assetPointers.length) return { skip: 'role', text };
    return { toolImages: true, id, imageUrls, assetPointers, time: normalizeTime(ovMessageTime(message)), text };
  }
  if (role !== 'user' && role !== 'assistant') return { skip: 'role', text };
  if (recipient !== 'all') return { skip: 'recipient', text };
  const imageUrls = imageUrlsFromContent(content);
  const assetPointers = assetPointersFromContent(content);
  // A message of files alone (a document without words) is still the user's question: it
  // reads as the files' names.
  const plainText = text || (imageUrls.length || assetPointers.length ? '' : ovAttachmentNames(message));
  if (!plainText && !imageUrls.length && !assetPointers.length) return { skip: 'empty', text };
  if (ovIsThoughtNote(text)) return { skip: 'thoughtNote', text };
  return {
    turn: true, id, role, plainText, imageUrls, assetPointers,
    time: normalizeTime(ovMessageTime(message)),
    match: null, hits: 0, text,
  };
}

function ovTimeOrPlaceholder(time, index) {
  return time === null || time === 0 ? Date.now() - OV_PLACEHOLDER_AGE_MS + index : time;
}

function ovTurnFromEntry(entry, index) {
  return {
    role: entry.role,
    plainText: entry.plainText,
    imageUrls: entry.imageUrls.slice(),
    assetPointers: entry.assetPointers.slice(),
    createdAt: ovTimeOrPlaceholder(entry.time, index),
    source: 'json_mapping',
    sourceNodeId: entry.id,
  };
}

// Turns of entries in list order. Images of tool messages go to the next assistant turn of
// the same exchange (before the next user turn), else to an assistant turn of their own.
function ovAssembleTurns(items) {
  const turns = [];
  let pending = null;
  const flush = () => {
    if (!pending) return;
    const turn = {
      role: 'assistant', plainText: '', imageUrls: pending.imageUrls, assetPointers: pending.assetPointers,
      createdAt: ovTimeOrPlaceholder(pending.time, pending.index), source: 'json_mapping',
      sourceNodeId: pending.id,
    };
    turns.push(turn);
    pending = null;
  };
  for (const { entry, index } of items) {
    if (entry.toolImages) {
      if (!pending) {
        pending = { id: entry.id, time: entry.time, index, imageUrls: [], assetPointers: [] };
      }
      for (const url of entry.imageUrls) if (!pending.imageUrls.includes(url)) pending.imageUrls.push(url);
      for (const id of entry.assetPointers) if (!pending.assetPointers.includes(id)) pending.assetPointers.push(id);
      continue;
    }
    if (!entry.turn) continue;
    if (entry.role === 'user') flush();
    const turn = ovTurnFromEntry(entry, index);
    if (pending && entry.role === 'assistant') {
      turn.imageUrls = pending.imageUrls.concat(turn.imageUrls.filter((u) => !pending.imageUrls.includes(u)));
      // One picture named by the tool message and by the reply is one picture.
      turn.assetPointers = pending.assetPointers.concat(turn.assetPointers.filter((id) => !pending.assetPointers.includes(id)));
      pending = null;
    }
    turns.push(turn);
  }
  flush();
  return { turns };
}
