// ---- The run -------------------------------------------------------------------------------

let activePromptBox = null;
let networkReplyCapture = null;
let baseline = { assistantCount: 0, userCount: 0, elements: new Set(), messageIds: new Set() };

// The replies on the page before the send, by element and message id.
function takeBaseline() {
  const assistants = assistantNodes();
  return {
    assistantCount: assistants.length,
    userCount: userNodes().length,
    elements: new Set(assistants),
    messageIds: new Set(assistants.map((el) => el.getAttribute('data-message-id')).filter(Boolean)),
  };
}

function livePromptBox() {
  return activePromptBox && activePromptBox.isConnected ? activePromptBox : findPromptBox();
}

function committedUserTurn() {
  const users = userNodes();
  if (users.length <= baseline.userCount) return false;
  const latest = collapse(users[users.length - 1].textContent);
  const expected = collapse(payload.message);
  return latest === expected || latest.includes(expected);
}

function isAccepted() {
  return Boolean(networkReplyCapture && networkReplyCapture.sawAcceptedSendSignal()) ||
    stopButtonShows() || committedUserTurn();
}

function skipPasteFor(message) {
  return payload.attachmentCount > 0 && String(message).length > SKIP_PASTE_ABOVE_CHARS;
}

async function waitForSendButton() {
  const timeoutMs = payload.attachmentCount > 0 ? 45000 : 10000;
  const expected = String(payload.message).trim();
  const startedAt = Date.now();
  for (;;) {
    // The button may show only once the page's previous reply ends, which a stop brings about.
    endIfCancelled();
    const current = findPromptBox();
    if (current && current.isConnected && current !== activePromptBox) {
      activePromptBox = current;
      bridgeTiming('composer_reacquired_while_waiting_to_send', promptDescriptor(current));
      if (!composerHolds(current, expected)) {
        await setPromptText(current, expected, skipPasteFor(expected));
        bridgeTiming('prompt_restored_after_composer_replacement', promptDescriptor(current));
      }
    }
    const button = findSendButton(activePromptBox);
    if (button) return button;
    if (Date.now() - startedAt >= timeoutMs) return null;
    await sleep(150);
  }
}

// One press of the page's own send button: no Enter key, no form submission, no second click.
async function clickNativeSendOnce(stage) {
  const sendButton = await waitForSendButton();
  endIfCancelled();
  const expectedText = String(payload.message).trim();
  const promptBeforeSend = composerText(activePromptBox);
  if (!sendButton) {
    const candidates = Array.from(document.querySelectorAll(SEND_BUTTON_SELECTORS.join(', ')))
      .map(describeButton).join(' | ');
    bridgeTiming('native_send_button_missing', 'stage=' + stage + ' prompt=' +
      promptBeforeSend.length + ' composer=' + promptDescriptor(activePromptBox) +
      ' candidates=' + (candidates || 'none'));
    return false;
  }
  if (!composerHolds(activePromptBox, expectedText)) {
    bridgeTiming('native_send_prompt_mismatch', 'stage=' + stage + ' expected=' +
      expectedText.length + ' actual=' + promptBeforeSend.length);
    return false;
  }
  bridgeTiming('native_send_button_click', 'stage=' + stage + ' ' + describeButton(sendButton) +
    ' prompt=' + promptBeforeSend.length);
  // Stored before the click: a kill after it leaves the store knowing the message may be out.
  if (!(await sendClickNoted())) throw ENDED;
  try {
    if (typeof sendButton.scrollIntoView === 'function') sendButton.scrollIntoView({ block: 'nearest' });
    sendButton.focus({ preventScroll: true });
    endIfCancelled();
    window.__orvanelSentBridgeAttempts.add(payload.attemptId);
    sendButton.click();
    return true;
  } catch (error) {
    bridgeTiming('native_send_button_click_error', 'stage=' + stage + ' ' + String(error));
    return false;
  }
}

// Whether the native side noted the press and the attempt may still go out. A send it no
// longer waits for ends without a word; one whose note could not be stored fails before
// anything went out.
async function sendClickNoted() {
  const note = await noteSendPress(payload.service);
  if (note.error !== null) {
    fail(unnotedSendText('pressing ChatGPT\u2019s send button', note.error));
    throw ENDED;
  }
  endIfCancelled();
  return note.go;
}

async function waitForPromptAccepted() {
  const MAX_WAIT_MS = 10000;
  const POLL_INTERVAL_MS = 150;
  let waited = 0;
  while (waited < MAX_WAIT_MS) {
    if (isAccepted()) return true;
    if (isCancelled()) return false;
    await sleep(POLL_INTERVAL_MS);
    waited += POLL_INTERVAL_MS;
  }
  return isAccepted();
}

// A second click happens at most once, and never after the page committed the user turn or
// when the composer lost attached files.
async function recoverPromptAcceptance() {
  bridgeStatus('recovering', 'Verifying the first native send click before retrying...');
  const startedAt = Date.now();
  while (Date.now() - startedAt < 1800) {
    if (isAccepted()) return true;
    if (isCancelled()) return false;
    await sleep(150);
  }
  const expected = String(payload.message).trim();
  activePromptBox = livePromptBox();
  if (!composerHolds(activePromptBox, expected)) {
    if (payload.attachmentCount > 0) {
      bridgeTiming('native_send_recovery_blocked', 'composer cleared with attachments; refusing unsafe duplicate');
      return false;
    }
    bridgeStatus('recovering', 'The native click did not commit. Restoring the prompt for one safe retry...');
    if (!activePromptBox) return false;
    await setPromptText(activePromptBox, expected, false);
    if (!(await waitForPromptText(activePromptBox, expected))) return false;
  }
  if (isAccepted() || !composerHolds(activePromptBox, expected)) return isAccepted();
  if (!(await clickNativeSendOnce('verified_recovery'))) return false;
  return waitForPromptAccepted();
}

async function run() {
  window.__orvanelProviderBridgeActive = true;
  try {
    bridgeStatus('started', 'Preparing ChatGPT provider session...');
    bridgeTiming('script_started');
    endIfCancelled();

    if (!onChatgptHost()) {
      window.location.href = CHATGPT_HOME_URL;
      fail('ChatGPT was opened. Once you are logged in and the composer is visible, send again.');
      return;
    }

    const shownId = pageConversationId();
    const target = payload.targetRemoteThreadId;
    if (typeof target === 'string' && target !== '' && target !== shownId) {
      bridgeStatus('navigating', 'Opening the target ChatGPT thread...');
      window.sessionStorage.setItem('__orvanelPendingBridge', JSON.stringify(payload));
      window.location.href = '/c/' + encodeURIComponent(target);
      return;
    }
    if (payload.startNewChat === true && shownId) {
      bridgeStatus('navigating', 'Opening a fresh ChatGPT chat...');
      if (!(await startFreshChatWithoutReload())) {
        fail('Could not start a fresh ChatGPT chat automatically. Open the provider window once, then try again.');
        return;
      }
    }

    activePromptBox = await waitFor(findPromptBox, 20000, 250);
    if (!activePromptBox) {
      fail('Could not find the ChatGPT composer. Open the provider window, confirm you are logged in, then try again.');
      return;
    }
    bridgeStatus('composer_found', 'ChatGPT composer found. Placing prompt...');

    await waitForExistingThreadToSettle();
    if (!(await ensureConversationReadyForSend())) {
      endIfCancelled();
      fail('ChatGPT thread state was not ready to send. Open the provider window once, then retry.');
      return;
    }

    let attachmentSettled = false;
    if (payload.attachmentCount > 0) {
      bridgeStatus('attaching', 'Uploading attachment to ChatGPT...');
      const attached = await attachFiles();
      endIfCancelled();
      if (!attached.ok) {
        fail('Could not confirm the attachment uploaded to ChatGPT. Open the provider window, then try again.');
        return;
      }
      attachmentSettled = attached.placed;
      // The page replaces its composer element once the attachment tray shows.
      const previousPromptBox = activePromptBox;
      const live = await waitFor(() => {
        const current = findPromptBox();
        return current && current.isConnected && isEditable(current) ? current : null;
      }, 20000, 180);
      if (!live) {
        fail('ChatGPT replaced its composer after the attachment upload and the live editor could not be reacquired.');
        return;
      }
      if (live !== previousPromptBox) {
        bridgeTiming('composer_reacquired', 'reason=attachment_uploaded previousConnected=' +
          Boolean(previousPromptBox && previousPromptBox.isConnected) + ' ' + promptDescriptor(live));
      }
      activePromptBox = live;
      bridgeTiming('attachment_live_composer_ready', promptDescriptor(live));
    }

    baseline = takeBaseline();
    networkReplyCapture = installNetworkReplyCapture();

    const messageLen = String(payload.message).length;
    const shouldSkipPaste = attachmentSettled && messageLen > SKIP_PASTE_ABOVE_CHARS;
    bridgeTiming('prompt_insert_strategy', 'len=' + messageLen + ' attachmentSettled=' +
      attachmentSettled + ' skipPaste=' + shouldSkipPaste);
    await setPromptText(activePromptBox, payload.message, shouldSkipPaste);
    if (!(await waitForPromptText(activePromptBox, payload.message))) {
      fail('Could not place the prompt into ChatGPT. Open the provider window, then try again.');
      return;
    }
    bridgeStatus('prompt_ready', 'Prompt placed in ChatGPT. Sending...');
    endIfCancelled();

    if (!(await clickNativeSendOnce('initial'))) {
      fail('Could not find and click ChatGPT\u2019s native send button. Your message is safe locally; open ChatGPT and retry.');
      return;
    }
    let accepted = await waitForPromptAccepted();
    if (!accepted) {
      bridgeStatus('recovering', 'No provider commit yet. Performing one duplicate-safe recovery check...');
      accepted = await recoverPromptAcceptance();
    }
    if (!accepted) {
      fail(payload.attachmentCount > 0
        ? 'ChatGPT did not confirm the native send click. Orvanel stopped rather than risk duplicating an attachment send.'
        : 'ChatGPT did not confirm the native send click after one safe retry. Your message is safe locally.');
      return;
    }
    bridgeStatus('accepted', 'Prompt accepted by ChatGPT. Waiting for the reply...');
    endIfCancelled();

    await captureReply();
  } catch (error) {
    if (error !== ENDED) fail(errorText(error));
  } finally {
    if (networkReplyCapture) networkReplyCapture.restore();
    window.__orvanelProviderBridgeActive = false;
    try {
      if (typeof window.__orvanelFlushQueuedBridgeImports === 'function') {
        window.__orvanelFlushQueuedBridgeImports();
      }
    } catch (_) {}
  }
}
