// ---- Conversation state --------------------------------------------------------------------

async function waitFor(find, timeoutMs, pollMs) {
  const startedAt = Date.now();
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() - startedAt >= timeoutMs) return null;
    await sleep(pollMs);
  }
}

async function startFreshChatWithoutReload() {
  if (!pageConversationId()) return true;
  const controls = Array.from(document.querySelectorAll('button, a'));
  const control = controls.find((el) => /new chat/i.test(el.getAttribute('aria-label') || '')) ||
    controls.find((el) => /new chat/i.test(el.textContent || '')) ||
    document.querySelector('a[href="/"], a[href^="/?"], a[href*="/?model="]');
  if (control) {
    control.click();
  } else if (window.history && typeof window.history.pushState === 'function') {
    window.history.pushState({}, '', '/');
    window.dispatchEvent(new PopStateEvent('popstate', { state: {} }));
  } else {
    return false;
  }
  const startedAt = Date.now();
  while (Date.now() - startedAt < 12000) {
    if (!pageConversationId() && findPromptBox()) return true;
    await sleep(250);
  }
  return !pageConversationId();
}

async function waitForExistingThreadToSettle() {
  if (!pageConversationId()) return;
  const startedAt = Date.now();
  let count = -1;
  let stableSince = startedAt;
  while (Date.now() - startedAt < 2500) {
    const now = Date.now();
    if (findPromptBox() && now - startedAt >= 350) return;
    const current = messageNodes().length;
    if (current !== count) {
      count = current;
      stableSince = now;
    }
    if (count > 0 && now - stableSince >= 350 && !stopButtonShows()) return;
    await sleep(120);
  }
}

function capturedConversationReady(id) {
  try {
    const captured = window.__orvanelCapturedConversations;
    const entry = captured && id ? captured[id] : null;
    const data = entry && entry.data;
    if (!data || typeof data !== 'object') return false;
    if (data.mapping && typeof data.mapping === 'object' && Object.keys(data.mapping).length > 0) {
      return true;
    }
    return (Array.isArray(data.messages) && data.messages.length > 0) ||
      (Array.isArray(data.items) && data.items.length > 0);
  } catch (_) {
    return false;
  }
}

async function ensureConversationReadyForSend() {
  const id = pageConversationId();
  if (!id) return true;
  if (capturedConversationReady(id)) {
    bridgeTiming('thread_payload_already_ready');
    return true;
  }
  bridgeStatus('thread_loading', 'Checking ChatGPT thread state before sending...');
  const startedAt = Date.now();
  while (Date.now() - startedAt < 1600) {
    if (isCancelled()) return false;
    const waited = Date.now() - startedAt;
    if (capturedConversationReady(id)) {
      bridgeTiming('thread_payload_ready', 'waited=' + waited + 'ms');
      return true;
    }
    if (waited > 300 && findPromptBox()) {
      bridgeTiming('thread_composer_ready_soft', 'waited=' + waited + 'ms');
      return true;
    }
    const pageText = String((document.body && document.body.textContent) || '');
    if (waited > 650 && messageNodes().length > 0 && !/loading conversation|load conversation/i.test(pageText)) {
      bridgeTiming('thread_dom_ready', 'waited=' + waited + 'ms nodes=' + messageNodes().length);
      return true;
    }
    await sleep(220);
  }
  bridgeTiming('thread_soft_ready_timeout');
  return Boolean(findPromptBox());
}
