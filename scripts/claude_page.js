// The Claude page as the Claude page scripts see it: whether the page is on Claude. Opens each
// such script's body, after the calling piece and before the Claude API piece.
const CLAUDE_HOST = __CLAUDE_HOST__;

// The page belongs to Claude when its host is Claude's or a subdomain of it; a host that only
// contains the name (claude.ai.example.com) does not.
function onClaudeHost() {
  const host = String(window.location.hostname || '').toLowerCase();
  const claude = String(CLAUDE_HOST).toLowerCase();
  return claude !== '' && (host === claude || host.endsWith('.' + claude));
}
