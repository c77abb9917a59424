// The ChatGPT page as every ChatGPT page script sees it: whether the page is on ChatGPT, and
// which conversation it shows. Opens each ChatGPT script's body, after the calling piece.
const CHATGPT_HOSTS = __CHATGPT_HOSTS__;

// A host belongs to ChatGPT when it is one of its hosts or a subdomain of one; a host that
// merely contains the name (chatgpt.com.example.net) does not.
function onChatgptHost() {
  const host = String(window.location.hostname || '').toLowerCase();
  return CHATGPT_HOSTS.some((entry) => {
    const name = String(entry).toLowerCase();
    return name !== '' && (host === name || host.endsWith('.' + name));
  });
}

// The conversation id of an address path: the segment after a "c" segment, wherever it
// stands ("/c/{id}", "/g/{project}/c/{id}"). The native side reads addresses by the same rule.
function conversationIdFromPath(path) {
  const segments = String(path || '').split(/[?#]/)[0].split('/');
  for (let i = 0; i + 1 < segments.length; i++) {
    if (segments[i] === 'c' && /^[A-Za-z0-9-]+$/.test(segments[i + 1])) return segments[i + 1];
  }
  return '';
}

function pageConversationId() {
  return conversationIdFromPath(window.location.pathname);
}
