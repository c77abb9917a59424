// The page side of the answer channels that carry a token. Native code files the token,
// evaluates a script holding it, and polls for the answer; the script sends the token back
// unchanged, once, through an awaited invoke call. Without an invoke function it sends nothing
// and the native side runs into its time-out. Needs the calling piece before it.

const __orvanelAnsweredTokens = new Set();

// Resolves true once the answer was taken, false when it was not sent (no invoke function, or
// this token already answered); rejects with the call's error.
async function answerToken(invoke, command, token, fields) {
  if (typeof invoke !== 'function' || __orvanelAnsweredTokens.has(token)) return false;
  __orvanelAnsweredTokens.add(token);
  await invoke(command, Object.assign({}, fields, { token: token }));
  return true;
}

const CONVERSATION_PROBE_TRIES = 5;
const CONVERSATION_PROBE_WAIT_MS = 450;

// Whether the provider still has the conversation, by its own answer: true only for the
// conversation's own JSON served at the asked address (not an answer a redirect brought, not a
// sign-in or portal page), false only when every try answered 404, null (not known) otherwise:
// a flaky network or a server error neither keeps a conversation nor makes it look deleted.
async function probeConversationExists(conversationId) {
  const headers = { accept: 'application/json' };
  try {
    const helpers = window.__orvanel;
    if (helpers && typeof helpers.getAccessToken === 'function') {
      const accessToken = await helpers.getAccessToken();
      if (typeof accessToken === 'string' && accessToken) {
        headers.authorization = 'Bearer ' + accessToken;
      }
    }
  } catch (_) {}
  const id = String(conversationId);
  const path = '/backend-api/conversation/' + encodeURIComponent(id);
  let notFound = 0;
  for (let attempt = 1; attempt <= CONVERSATION_PROBE_TRIES; attempt++) {
    try {
      const response = await fetch(path, { credentials: 'include', headers: headers, redirect: 'manual' });
      if (response.ok && !response.redirected && await namesConversation(response, id)) return true;
      if (response.status === 404) notFound++;
    } catch (_) {}
    if (attempt < CONVERSATION_PROBE_TRIES) {
      await new Promise((resolve) => setTimeout(resolve, CONVERSATION_PROBE_WAIT_MS));
    }
  }
  return notFound === CONVERSATION_PROBE_TRIES ? false : null;
}

// The conversation's own answer: a JSON object naming the id (web answers say
// `conversation_id`, exports `id`), or, where the name is missing, holding its `mapping`.
async function namesConversation(response, id) {
  let body;
  try {
    body = await response.json();
  } catch (_) {
    return false;
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) return false;
  const named = typeof body.conversation_id === 'string' ? body.conversation_id
    : typeof body.id === 'string' ? body.id : null;
  if (named !== null) return named === id;
  return !!body.mapping && typeof body.mapping === 'object' && !Array.isArray(body.mapping);
}

// The answers of a sandbox file download, exactly one per token.
const SANDBOX_INLINE_LIMIT = 41943040;  // 40 MiB: larger files go to the browser's download

function sandboxFitsInline(byteLength) {
  return byteLength <= SANDBOX_INLINE_LIMIT;
}
function sandboxResultData(base64) {
  return { data_b64: base64 };
}
function sandboxResultHanded(url) {
  return typeof url === 'string' && url ? { handed: true, url: url } : { handed: true };
}
function sandboxResultExpired(status) {
  return { error: 'expired', status: status };
}
function sandboxResultError(text) {
  return { error: errorText(text) };
}
