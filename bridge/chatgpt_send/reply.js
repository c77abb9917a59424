// ==== The reply ============================================================================

// Whether a reply element on the page is this send's: an old reply is known by the element or
// the message id it had before the send, never by its words (a new reply may repeat an old one).
function isSendsReplyNode(el) {
  if (!el || baseline.elements.has(el)) return false;
  const id = el.getAttribute('data-message-id');
  if (id) return !baseline.messageIds.has(id);
  return assistantNodes().indexOf(el) >= baseline.assistantCount;
}

const REPLY_STYLE = '<style>:host{color:#ececec;font:16px/1.75 -apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}' +
  'p{margin:0 0 1em}p:last-child{margin-bottom:0}' +
  'pre{white-space:pre-wrap;overflow-x:auto;border-radius:8px;padding:12px;background:#0d0d0d}' +
  'code{font-family:"SFMono-Regular",Consolas,monospace;font-size:.94em}' +
  'img{max-width:min(100%, 720px);max-height:420px;width:auto;height:auto;object-fit:contain;border-radius:12px;display:block;margin:12px 0}' +
  'ol,ul{padding-left:1.4em;margin:.7em 0}li{margin:.25em 0}' +
  'button,[role="button"]{pointer-events:none;opacity:.85}</style>';

function cleanMessageHtml(el) {
  if (!el) return null;
  const copy = answerRoot(el).cloneNode(true);
  copy.querySelectorAll('button, [role="button"]').forEach((control) => {
    control.setAttribute('data-orvanel-provider-control', 'true');
    control.setAttribute('tabindex', '-1');
    control.setAttribute('aria-disabled', 'true');
  });
  copy.querySelectorAll('svg').forEach((svg) => svg.setAttribute('aria-hidden', 'true'));
  copy.querySelectorAll('img').forEach((img) => {
    const source = img.currentSrc || img.getAttribute('src') || '';
    if (source) img.setAttribute('src', source);
    img.removeAttribute('srcset');
    img.removeAttribute('sizes');
    img.removeAttribute('loading');
  });
  return REPLY_STYLE + '<div class="chatgpt-provider-reply">' + copy.innerHTML + '</div>';
}

function captureDiagnostics(el) {
  if (!el) {
    return { hasNode: false, rawHtmlLength: 0, cleanedHtmlLength: 0, textLength: 0, preCount: 0,
             codeCount: 0, buttonCount: 0, listCount: 0, tableCount: 0, imageCount: 0,
             className: '' };
  }
  const count = (selector) => el.querySelectorAll(selector).length;
  return {
    hasNode: true,
    rawHtmlLength: el.innerHTML.length,
    cleanedHtmlLength: (cleanMessageHtml(el) || '').length,
    textLength: visibleText(el).length,
    preCount: count('pre'),
    codeCount: count('code'),
    buttonCount: count('button, [role="button"]'),
    listCount: count('ol, ul, li'),
    tableCount: count('table'),
    imageCount: count('img'),
    className: String(el.className || ''),
  };
}

function latestAssistantImageUrls() {
  const el = latestAssistant();
  if (!el) return [];
  return Array.from(el.querySelectorAll('img')).map((img) => img.currentSrc || img.getAttribute('src') || '')
    .filter((url) => url !== '');
}

function shouldStreamAssistant(text, isFinal) {
  if (isCancelled() || replySettled) return false;
  const trimmed = String(text || '').trim();
  if (trimmed === '' || trimmed === lastStreamedAssistantText) return false;
  if (isFinal || lastStreamedAssistantText === '') return true;
  if (Math.abs(trimmed.length - lastStreamedAssistantText.length) >= STREAM_MIN_DELTA_CHARS) return true;
  if (Date.now() - lastStreamedAt >= STREAM_MIN_INTERVAL_MS) return true;
  return /[.!?]$/.test(trimmed);
}

// `node` is the page element the text came from; none for text from the network.
// The conversation this send went to, once the stream or the page's address names it: the
// reports carry it so a New Chat is bound before its reply finishes.
function sendConversationId() {
  const streamed = networkReplyCapture && typeof networkReplyCapture.conversationId === 'function'
    ? networkReplyCapture.conversationId() : null;
  return streamed || pageConversationId() || null;
}

function streamAssistant(text, isFinal, node) {
  if (!shouldStreamAssistant(text, isFinal)) return;
  const trimmed = String(text || '').trim();
  lastStreamedAssistantText = trimmed;
  lastStreamedAt = Date.now();
  const fromPage = node !== null && node !== undefined;
  if (fromPage) {
    bridgeTiming(isFinal ? 'provider_dom_final_stream' : 'first_provider_dom_stream', 'chars=' + trimmed.length);
  } else {
    bridgeTiming(isFinal ? 'network_final_stream' : 'first_network_stream', 'chars=' + trimmed.length);
  }
  const args = {
    threadId: payload.threadId, service: payload.service, attemptId: payload.attemptId,
    assistantText: text,
    assistantRenderedHtml: fromPage ? cleanMessageHtml(node) : null,
    imageUrls: fromPage ? latestAssistantImageUrls() : [],
    isFinal: Boolean(isFinal),
  };
  const conversation = sendConversationId();
  if (conversation) args.remoteThreadId = conversation;
  report('stream_provider_bridge_turn', args);
}
