// The Claude web app's own web API as the Claude page scripts use it in the user's session:
// reads, the organisation and the messages of a conversation. Needs no value of its own.
const ROOT = '00000000-0000-4000-8000-000000000000';
const ARTIFACT_RE = /this block is not supported on your current device/i;
const ARTIFACT_MARKER = '\n\n*🎨 Claude drawing*\n\n';

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One path segment, whatever the id holds.
function seg(id) {
  return encodeURIComponent(String(id));
}

// One read of the web API in the user's session; a status outside 2xx throws
// "<status> from <path>".
async function fetchJson(path) {
  const response = await fetch(path, { credentials: 'include', headers: { accept: 'application/json' } });
  if (!response.ok) throw new Error(response.status + ' from ' + path);
  return response.json();
}

// The organisation of an /api/organizations answer: the first one with capabilities, else the
// first one; its uuid, else its id. Null when there is none or it has neither.
function organizationId(answer) {
  let org = null;
  if (Array.isArray(answer)) {
    org = answer.find((o) => o && Array.isArray(o.capabilities) && o.capabilities.length > 0) || answer[0] || null;
  }
  return (org && (org.uuid || org.id)) || null;
}

// A message's text: its text, else its text blocks, each run of "not supported" placeholders
// made one drawing marker.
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

// The branch from the leaf back to the root, oldest first; a loop or a missing parent ends it.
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

// The conversation's messages in order: the active branch, else every message by its index
// (ties in the order given).
function conversationMessages(list, leaf) {
  const messages = activeBranch(list, leaf);
  if (messages.length) return messages;
  return list.filter((m) => m && typeof m === 'object')
    .map((m, order) => ({ m, order }))
    .sort((a, b) => ((Number(a.m.index) || 0) - (Number(b.m.index) || 0)) || (a.order - b.order))
    .map((x) => x.m);
}

// Claude's inline artifact markup, `<antArtifact identifier=… type=… title=…>source</antArtifact>`
// (a reply cut off mid-source has no closing tag): each block becomes an artifact and leaves
// the words around it as the reply's text.
const ANT_ARTIFACT = /<antArtifact\b([^>]*)>([\s\S]*?)(?:<\/antArtifact>|$)/g;

function artifactAttribute(attributes, name) {
  const found = new RegExp('\\b' + name + '\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')').exec(attributes);
  return found ? (found[1] !== undefined ? found[1] : found[2]) : '';
}

// Claude's type as the archive's: "svg" and "html" for pictures and pages, else the kind
// ("code", "markdown", "mermaid", "react").
function artifactKind(type) {
  const t = String(type || '').trim().toLowerCase();
  if (t === 'image/svg+xml') return 'svg';
  if (t === 'text/html' || t === '') return 'html';
  return t.split(/[./]/).pop() || 'html';
}

function splitInlineArtifacts(text) {
  const artifacts = [];
  if (typeof text !== 'string' || !text.includes('<antArtifact')) return { text, artifacts };
  const rest = text.replace(ANT_ARTIFACT, (_, attributes, source) => {
    artifacts.push({
      identifier: artifactAttribute(attributes, 'identifier'),
      type: artifactKind(artifactAttribute(attributes, 'type')),
      title: artifactAttribute(attributes, 'title'),
      source: source.replace(/^\r?\n/, ''),
    });
    return '\n\n';
  });
  return { text: rest.replace(/\n{3,}/g, '\n\n').trim(), artifacts };
}
