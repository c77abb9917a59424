// A ChatGPT conversation as the conversation endpoint answers it: a hidden system node, an
// edited question (two branches, the second one current), an uploaded image, a tool call and
// a thinking note; `null` times and missing keys where the service leaves them out.
export const CONV = '6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6';

function node(id, parent, children, message) {
  return { id, message, parent, children };
}

function message(id, role, parts, { time = 1765843000.5, contentType = 'text', recipient = 'all', extra = {} } = {}) {
  return Object.assign({
    id, author: { role, name: null, metadata: {} }, create_time: time, update_time: null,
    content: { content_type: contentType, parts }, status: 'finished_successfully', end_turn: true,
    weight: 1, metadata: {}, recipient, channel: null,
  }, extra);
}

export function chatgptConversation({ extraTurns = 0 } = {}) {
  const mapping = {
    'client-created-root': node('client-created-root', null, ['n-sys'], null),
    'n-sys': node('n-sys', 'client-created-root', ['n-u1'],
      message('n-sys', 'system', [''], { time: null, extra: { metadata: { is_visually_hidden_from_conversation: true } } })),
    'n-u1': node('n-u1', 'n-sys', ['n-a1'], message('n-u1', 'user', [
      { content_type: 'image_asset_pointer', asset_pointer: 'file-service://file-Harbour1', size_bytes: 20412,
        width: 640, height: 480, fovea: null, metadata: null },
      'What harbour is this?'], { contentType: 'multimodal_text', time: 1765843001.25 })),
    'n-a1': node('n-a1', 'n-u1', ['n-u2a', 'n-u2b'], message('n-a1', 'assistant', ['It looks like Porto.'], { time: 1765843002 })),
    'n-u2a': node('n-u2a', 'n-a1', ['n-a2a'], message('n-u2a', 'user', ['Plan a day in Lisbon'], { time: 1765843003 })),
    'n-a2a': node('n-a2a', 'n-u2a', [], message('n-a2a', 'assistant', ['Alfama and tram 28.'], { time: 1765843004 })),
    'n-u2b': node('n-u2b', 'n-a1', ['n-tool'], message('n-u2b', 'user', ['Plan a day in Porto'], { time: 1765843005 })),
    'n-tool': node('n-tool', 'n-u2b', ['n-think'], message('n-tool', 'assistant', ['search("porto")'],
      { contentType: 'code', recipient: 'browser', time: 1765843006 })),
    'n-think': node('n-think', 'n-tool', ['n-a2b'], message('n-think', 'assistant', ['Thought for 4s'], { time: 1765843007 })),
    'n-a2b': node('n-a2b', 'n-think', [], message('n-a2b', 'assistant', ['Ribeira, then the Livraria Lello.'], { time: 1765843008 })),
  };
  let last = 'n-a2b';
  for (let i = 1; i <= extraTurns; i += 1) {
    const id = 'n-extra' + i;
    const role = i % 2 ? 'user' : 'assistant';
    mapping[last].children = [id];
    mapping[id] = node(id, last, [], message(id, role, [role === 'user' ? 'Follow-up ' + i : 'Answer ' + i],
      { time: 1765843010 + i }));
    last = id;
  }
  return {
    title: 'Harbour day', create_time: 1765843000.1, update_time: 1765843100.2, mapping,
    moderation_results: [], current_node: last, conversation_id: CONV, is_archived: false,
    safe_urls: [], default_model_slug: 'gpt-4o',
  };
}

// The shown branch's texts, oldest first.
export const SHOWN_BRANCH = ['What harbour is this?', 'It looks like Porto.', 'Plan a day in Porto',
  'Ribeira, then the Livraria Lello.'];

// Rendered messages of that branch, as the page shows them.
export function renderedConversation(texts = SHOWN_BRANCH, title = 'Harbour day') {
  const rows = texts.map((text, i) => {
    const role = i % 2 ? 'assistant' : 'user';
    const inner = role === 'assistant' ? `<div class="markdown prose"><p>${text}</p></div>`
      : `<div class="whitespace-pre-wrap">${text}</div>`;
    return `<article data-testid="conversation-turn-${i + 1}"><div data-message-author-role="${role}" ` +
      `data-message-id="m-${i + 1}">${inner}</div></article>`;
  }).join('\n');
  return `<!doctype html><html><head><title>${title} | ChatGPT</title></head><body>` +
    `<nav><a href="/c/${CONV}" aria-current="page">${title}</a></nav><main>${rows}</main></body></html>`;
}
