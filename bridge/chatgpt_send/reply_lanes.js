// ---- The two reply lanes -------------------------------------------------------------------

async function waitForNetworkReply(capture) {
  const startedAt = Date.now();
  let lastText = '';
  let changedAt = startedAt;
  while (Date.now() - startedAt < SEND_TIMEOUT_MS) {
    if (isCancelled() || replySettled) return null;
    const text = String(capture.latestText() || '').trim();
    // The send's own stream: whatever it says is this send's reply, however like an old one.
    if (text !== '' && text !== lastText) {
      lastText = text;
      changedAt = Date.now();
    }
    if (lastText !== '' && capture.isDone()) {
      bridgeTiming('finish_network_posted', 'chars=' + lastText.length + ' done=' + Boolean(capture.isDone()));
      return { text: lastText, source: 'network', node: null, messageId: capture.getMessageId() || null };
    }
    if (lastText !== '' && Date.now() - changedAt >= STABLE_REPLY_MS && !stopButtonShows()) {
      bridgeTiming('network_soft_final_ignored', 'chars=' + lastText.length + ' waiting_for_dom_or_done=true');
    }
    await sleep(90);
  }
  return null;
}

function renderedSignature(el) {
  const root = answerRoot(el);
  const structured = root.querySelectorAll('pre, code, table, ol, ul, li, blockquote, img').length;
  return String(root.textContent || '').trim().length + ':' + structured + ':' + root.innerHTML.length;
}

async function waitForRenderedAssistantToSettle(el) {
  if (!el) return el;
  const startedAt = Date.now();
  let signature = renderedSignature(el);
  let stableSince = startedAt;
  while (Date.now() - startedAt < 2600) {
    await sleep(180);
    const current = renderedSignature(el);
    if (current !== signature) {
      signature = current;
      stableSince = Date.now();
    }
    if (Date.now() - stableSince >= 540 && !stopButtonShows()) return el;
  }
  return el;
}

async function waitForAssistantReply() {
  const startedAt = Date.now();
  let remembered = '';
  let changedAt = startedAt;
  while (Date.now() - startedAt < SEND_TIMEOUT_MS) {
    if (isCancelled() || replySettled) return null;
    const el = latestAssistant();
    const text = answerText(el);
    const isNew = isSendsReplyNode(el);
    if (isNew && text !== '' && text !== remembered) {
      remembered = text;
      changedAt = Date.now();
      streamAssistant(text, false, el);
    }
    if (remembered !== '' && isNew && text === remembered &&
        Date.now() - changedAt >= STABLE_REPLY_MS && !stopButtonShows()) {
      const settled = await waitForRenderedAssistantToSettle(el);
      if (replySettled) return null;
      streamAssistant(remembered, true, settled);
      return { text: remembered, source: 'dom', node: settled,
               messageId: settled.getAttribute('data-message-id') || null };
    }
    await sleep(180);
  }
  return null;
}

async function captureReply() {
  const capture = networkReplyCapture;
  let reply = await Promise.race([
    waitForNetworkReply(capture),
    waitForAssistantReply(),
  ]);
  // The lane that lost reports nothing more: the finish below carries the reply.
  replySettled = true;
  if (reply && !reply.messageId) reply.messageId = capture.getMessageId() || null;
  endIfCancelled();

  if (reply && reply.source === 'network') {
    const el = latestAssistant();
    const pageText = answerVisibleText(el);
    const capturedId = capture.getMessageId();
    const elementId = el ? el.getAttribute('data-message-id') : null;
    // Only the stream's own message, or a reply new on the page, can replace the network's.
    const sameMessage = capturedId && elementId ? capturedId === elementId : isSendsReplyNode(el);
    if (sameMessage && el && pageText !== '' &&
        pageText.length > reply.text.length + PREFER_PAGE_MARGIN_CHARS) {
      bridgeTiming('prefer_dom_over_short_network', 'network=' + reply.text.length + ' dom=' + pageText.length);
      const settled = await waitForRenderedAssistantToSettle(el);
      reply = { text: answerVisibleText(settled) || pageText, source: 'dom', node: settled,
                messageId: reply.messageId };
    }
  }

  const remoteThreadId = pageConversationId() || null;
  if (!reply || String(reply.text || '').trim() === '') {
    const networkText = String(capture.latestText() || '').trim();
    if (networkText !== '') {
      capture.restore();
      bridgeTiming('finish_network_fallback_posted', 'chars=' + networkText.length);
      endRun('finish_provider_bridge_turn', {
        threadId: payload.threadId, service: payload.service, attemptId: payload.attemptId,
        assistantText: networkText, assistantRenderedHtml: null,
        captureDiagnostics: { source: 'network-fallback', textLength: networkText.length },
        imageUrls: [], remoteUrl: window.location.href, remoteThreadId: remoteThreadId,
        sourceNodeId: capture.getMessageId() || null,
      });
      return;
    }
    fail('ChatGPT has not produced a reply yet. Orvanel kept the local message ready to retry.');
    return;
  }

  const node = reply.node || null;
  capture.restore();
  bridgeTiming(reply.source === 'network' ? 'finish_fast_lane_posted' : 'finish_dom_posted',
    'chars=' + String(reply.text || '').trim().length);
  endRun('finish_provider_bridge_turn', {
    threadId: payload.threadId, service: payload.service, attemptId: payload.attemptId,
    assistantText: reply.text, assistantRenderedHtml: node ? cleanMessageHtml(node) : null,
    captureDiagnostics: captureDiagnostics(node), imageUrls: latestAssistantImageUrls(),
    remoteUrl: window.location.href, remoteThreadId: remoteThreadId,
    sourceNodeId: capture.getMessageId() || null,
  });
}

run();
