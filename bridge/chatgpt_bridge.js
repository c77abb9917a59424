// Carries one send through the ChatGPT web app from inside its own page: the page's composer,
// the page's own send button (pressed once, with one guarded recovery), and the page's own
// requests. The reply is followed from the page's stream and from its rendering at once; the
// run ends with exactly one finish or one failure report, or silently when the user stopped it.
// Runs after the calling piece (postCommand, resolveInvoke, errorText) and the ChatGPT page
// piece (onChatgptHost, pageConversationId) inside its own function.
const payload = __PAYLOAD__;
const CHATGPT_HOME_URL = __CHATGPT_HOME_URL__;

const SEND_TIMEOUT_MS = 180000;
const STABLE_REPLY_MS = 500;
const STREAM_MIN_DELTA_CHARS = 30;
const STREAM_MIN_INTERVAL_MS = 450;
const PREFER_PAGE_MARGIN_CHARS = 500;
const SKIP_PASTE_ABOVE_CHARS = 500;

const SEND_BUTTON_SELECTORS = [
  'button[data-testid="send-button"]',
  'button[data-testid="composer-submit-button"]',
  'button[aria-label="Send prompt"]',
  'button[aria-label="Send message"]',
];
const NOT_A_SEND_BUTTON = /voice|dictat|record|audio|microphone|attach|upload|file|image|tools/i;

if (!window.__orvanelCanceledBridgeAttempts) window.__orvanelCanceledBridgeAttempts = new Set();
// Attempts whose message this document handed to the page's send button. Set in the same task
// as the click, after the last cancellation check: a Stop (which runs between tasks) finds the
// message either here, gone out, or never to go out.
if (!window.__orvanelSentBridgeAttempts) window.__orvanelSentBridgeAttempts = new Set();

const bridgeStartedAt = Date.now();
const bridgeTimingStages = new Set();
let lastStreamedAssistantText = '';
let lastStreamedAt = 0;

// Thrown at the cancellation points to end the run without a further report.
const ENDED = { ended: true };

// Set once the run has posted its finish or failure, and once the lanes' race is decided:
// from then on the lane that lost, the capture and any late step stay silent.
let replySettled = false;
let runEnded = false;

function isCancelled() {
  try {
    return window.__orvanelCanceledBridgeAttempts.has(payload.attemptId);
  } catch (_) {
    return false;
  }
}

function endIfCancelled() {
  if (isCancelled()) throw ENDED;
}

function report(command, args) {
  if (!runEnded) postCommand(command, args);
}

function endRun(command, args) {
  report(command, args);
  replySettled = true;
  runEnded = true;
}

function bridgeStatus(status, message) {
  report('provider_bridge_status', {
    threadId: payload.threadId, service: payload.service, attemptId: payload.attemptId,
    status: status, message: message,
  });
}

function fail(message) {
  endRun('provider_bridge_failed', {
    threadId: payload.threadId, service: payload.service, attemptId: payload.attemptId,
    message: message,
  });
}

// Each stage is reported once per run, however often its step repeats.
function bridgeTiming(stage, detail) {
  if (bridgeTimingStages.has(stage)) return;
  bridgeTimingStages.add(stage);
  const elapsed = Date.now() - bridgeStartedAt;
  let message = stage + ' +' + elapsed + 'ms';
  if (detail !== undefined && detail !== null && String(detail) !== '') message += ' ' + detail;
  try {
    console.log('[Orvanel] bridge timing', {
      stage: stage, elapsedMs: elapsed, attemptId: payload.attemptId, threadId: payload.threadId,
    });
  } catch (_) {}
  bridgeStatus('timing', message);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function collapse(text) {
  return String(text === undefined || text === null ? '' : text).replace(/\s+/g, ' ').trim();
}

// ---- The page: composer, messages, buttons -------------------------------------------------

function isTextField(el) {
  return el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement;
}

function isEditable(el) {
  if (!el) return false;
  if (isTextField(el)) return !el.disabled && !el.readOnly;
  return el.isContentEditable === true || el.getAttribute('contenteditable') === 'true';
}

function findPromptBox() {
  const selectors = ['#prompt-textarea', '[contenteditable="true"][data-lexical-editor="true"]',
                     '[contenteditable="true"]', 'textarea'];
  for (const selector of selectors) {
    for (const el of document.querySelectorAll(selector)) {
      if (el.isConnected && isEditable(el)) return el;
    }
  }
  return null;
}

function visibleText(el) {
  if (!el) return '';
  const inner = typeof el.innerText === 'string' ? el.innerText : '';
  return (inner || el.textContent || '').trim();
}

function composerText(el) {
  if (!el) return '';
  if (isTextField(el)) return String(el.value || '').trim();
  return visibleText(el);
}

function composerHolds(el, text) {
  const expected = collapse(text);
  const actual = collapse(composerText(el));
  return actual === expected || actual.includes(expected);
}

function promptDescriptor(target) {
  if (!target) return 'none';
  const tag = String(target.tagName || '').toLowerCase();
  const id = target.id ? '#' + target.id : '';
  const role = target.getAttribute('role');
  const editable = target.getAttribute('contenteditable');
  const lexical = target.getAttribute('data-lexical-editor');
  return tag + id + ' role=' + (role || '-') + ' editable=' + (editable || '-') + ' lexical=' +
    (lexical || '-') + ' connected=' + Boolean(target.isConnected) + ' text=' +
    composerText(target).length;
}

function shownByStyle(el) {
  try {
    const style = window.getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const opacity = parseFloat(style.opacity);
    return !(Number.isFinite(opacity) && opacity <= 0);
  } catch (_) {
    return true;
  }
}

function isVisible(el) {
  if (!el || !el.isConnected || !shownByStyle(el)) return false;
  const rect = el.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0;
}

function usableButton(button) {
  return Boolean(button) && !button.disabled && button.getAttribute('aria-disabled') !== 'true' &&
    isVisible(button);
}

function stopButtonShows() {
  for (const button of document.querySelectorAll('button')) {
    const label = button.getAttribute('aria-label') || '';
    if (button.getAttribute('data-testid') === 'stop-button' || /stop/i.test(label)) {
      if (button.isConnected && shownByStyle(button)) return true;
    }
  }
  return false;
}

function messageNodes() {
  return Array.from(document.querySelectorAll('[data-message-author-role]'));
}

function assistantNodes() {
  return Array.from(document.querySelectorAll('[data-message-author-role="assistant"]'));
}

function userNodes() {
  return Array.from(document.querySelectorAll('[data-message-author-role="user"]'));
}

function latestAssistant() {
  const nodes = assistantNodes();
  return nodes.length ? nodes[nodes.length - 1] : null;
}

// The rendered answer; the surrounding element also holds buttons, status texts and embeds.
function answerRoot(el) {
  return (el && el.querySelector('.markdown')) || el;
}

function answerText(el) {
  return String((answerRoot(el) && answerRoot(el).textContent) || '').trim();
}

function answerVisibleText(el) {
  return visibleText(answerRoot(el));
}

function formRoot(promptBox) {
  if (!promptBox || typeof promptBox.closest !== 'function') return null;
  return promptBox.closest('form') || promptBox.closest('[data-testid*="composer" i]') ||
    promptBox.closest('[role="form"]');
}

function findSendButton(promptBox) {
  const root = formRoot(promptBox);
  if (!root) return null;
  for (const selector of SEND_BUTTON_SELECTORS) {
    for (const button of root.querySelectorAll(selector)) {
      if (usableButton(button)) return button;
    }
  }
  if (root.tagName === 'FORM') {
    for (const button of root.querySelectorAll('button[type="submit"]')) {
      const label = button.getAttribute('aria-label') || '';
      const testId = button.getAttribute('data-testid') || '';
      if (NOT_A_SEND_BUTTON.test(label) || NOT_A_SEND_BUTTON.test(testId)) continue;
      if (usableButton(button)) return button;
    }
  }
  return null;
}

function describeButton(button) {
  const testId = button.getAttribute('data-testid');
  const label = button.getAttribute('aria-label');
  const text = collapse(button.textContent).slice(0, 40);
  return 'testid=' + (testId || '-') + ' aria=' + (label || '-') + ' text=' + (text || '-') +
    ' disabled=' + (button.disabled || button.getAttribute('aria-disabled') === 'true');
}

// ---- Editor input --------------------------------------------------------------------------

function inputEvent(type, inputType, data, cancelable) {
  try {
    return new InputEvent(type, { bubbles: true, cancelable: cancelable, inputType: inputType,
                                  data: data });
  } catch (_) {
    return new Event(type, { bubbles: true, cancelable: cancelable });
  }
}

function dispatchEditorInput(target, inputType, data) {
  try {
    target.dispatchEvent(inputEvent('beforeinput', inputType, data, true));
  } catch (_) {}
  target.dispatchEvent(inputEvent('input', inputType, data, false));
  target.dispatchEvent(new Event('change', { bubbles: true }));
}

function dispatchKeyup(target, text) {
  const last = text.length ? text.charAt(text.length - 1) : ' ';
  try {
    target.dispatchEvent(new KeyboardEvent('keyup', { key: last, bubbles: true }));
  } catch (_) {}
}

function newDataTransfer() {
  if (typeof DataTransfer === 'function') {
    try {
      return new DataTransfer();
    } catch (_) {}
  }
  return null;
}

function pasteEvent(clipboardData) {
  let event = null;
  try {
    event = new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData });
  } catch (_) {
    event = new Event('paste', { bubbles: true, cancelable: true });
  }
  if (event.clipboardData !== clipboardData) {
    try {
      Object.defineProperty(event, 'clipboardData', { value: clipboardData });
    } catch (_) {}
  }
  return event;
}

function dispatchTextPaste(target, text) {
  const data = newDataTransfer();
  if (!data) return;
  data.setData('text/plain', text);
  target.dispatchEvent(pasteEvent(data));
}

function selectAll(target) {
  try {
    const selection = window.getSelection();
    const range = document.createRange();
    range.selectNodeContents(target);
    selection.removeAllRanges();
    selection.addRange(range);
  } catch (_) {}
}

function editCommand(command, value) {
  try {
    return typeof document.execCommand === 'function' &&
      document.execCommand(command, false, value) === true;
  } catch (_) {
    return false;
  }
}

function clearEditor(target) {
  selectAll(target);
  editCommand('delete');
  dispatchEditorInput(target, 'deleteContentBackward', null);
}

async function setPromptText(target, text, skipPaste) {
  const expected = String(text);
  try {
    target.focus();
  } catch (_) {}
  if (isTextField(target)) {
    const proto = target instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
      : HTMLInputElement.prototype;
    const descriptor = Object.getOwnPropertyDescriptor(proto, 'value');
    if (descriptor && typeof descriptor.set === 'function') descriptor.set.call(target, expected);
    else target.value = expected;
    dispatchEditorInput(target, 'insertText', expected);
    bridgeTiming('prompt_textarea_set', promptDescriptor(target));
    return true;
  }
  clearEditor(target);
  await sleep(80);
  if (!skipPaste) {
    dispatchTextPaste(target, expected);
    await sleep(200);
    if (composerHolds(target, expected)) {
      bridgeTiming('prompt_paste_inserted');
      dispatchKeyup(target, expected);
      return true;
    }
  }
  selectAll(target);
  editCommand('delete');
  await sleep(80);
  selectAll(target);
  const inserted = editCommand('insertText', expected);
  dispatchEditorInput(target, 'insertText', expected);
  await sleep(180);
  if (skipPaste && !composerHolds(target, expected)) {
    bridgeTiming('skipPaste_fallback_paste', 'len=' + expected.length);
    clearEditor(target);
    await sleep(80);
    dispatchTextPaste(target, expected);
    await sleep(300);
  }
  const finalCheck = composerHolds(target, expected);
  // No half-typed text may stay behind.
  if (!finalCheck) clearEditor(target);
  dispatchKeyup(target, expected);
  bridgeTiming('prompt_final_state', promptDescriptor(target) + ' inserted=' + Boolean(inserted) +
    ' textLanded=' + finalCheck + ' skipPaste=' + Boolean(skipPaste));
  return finalCheck;
}

async function waitForPromptText(target, text) {
  const expected = String(text).trim();
  const startedAt = Date.now();
  for (;;) {
    if (composerHolds(target, expected)) return true;
    if (Date.now() - startedAt >= 5000) return false;
    await setPromptText(target, expected, false);
    if (composerHolds(target, expected)) return true;
    await sleep(250);
  }
}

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

// ---- Attachments ---------------------------------------------------------------------------

function attachmentFile(attachment) {
  const dataUrl = String((attachment && attachment.dataUrl) || '');
  const comma = dataUrl.indexOf(',');
  const header = comma >= 0 ? dataUrl.slice(0, comma) : dataUrl;
  const body = comma >= 0 ? dataUrl.slice(comma + 1) : '';
  const headerType = (/^data:([^;,]*)/i.exec(header) || [])[1] || '';
  const type = (attachment && attachment.mimeType) || headerType || 'application/octet-stream';
  const name = (attachment && attachment.name) || 'attachment';
  let bytes;
  if (/;base64$/i.test(header)) {
    const binary = atob(body);
    bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(body));
  }
  return new File([bytes], name, { type: type });
}

function attachmentEvidence(names, imagesBefore) {
  const pageText = String((document.body && (document.body.innerText || document.body.textContent)) || '');
  if (names.some((name) => name !== '' && pageText.includes(name))) return true;
  if (document.querySelectorAll('img').length > imagesBefore) return true;
  return Boolean(document.querySelector('[data-testid*="attachment" i], [aria-label*="Remove file" i], ' +
    '[aria-label*="Remove attachment" i], [aria-label*="uploaded" i]'));
}

// { ok, placed }: whether the page shows the attachments, and whether there were any.
async function attachFiles() {
  if (!(payload.attachmentCount > 0)) return { ok: true, placed: false };
  const invoke = resolveInvoke();
  let list;
  try {
    if (!invoke) throw new Error('no invoke function in this page');
    list = await invoke('take_bridge_attachments', { attemptId: payload.attemptId });
  } catch (error) {
    console.error('[Orvanel] take_bridge_attachments failed', error);
    return { ok: false, placed: false };
  }
  if (!Array.isArray(list) || list.length === 0) return { ok: true, placed: false };
  const imagesBefore = document.querySelectorAll('img').length;
  let files;
  try {
    files = list.map(attachmentFile);
  } catch (error) {
    console.error('[Orvanel] take_bridge_attachments failed', error);
    return { ok: false, placed: false };
  }
  const transfer = newDataTransfer();
  if (!transfer) return { ok: false, placed: false };
  files.forEach((file) => transfer.items.add(file));
  const input = Array.from(document.querySelectorAll('input[type="file"]')).find((el) => !el.disabled);
  const composer = findPromptBox();
  if (input) {
    input.files = transfer.files;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  } else if (composer) {
    composer.dispatchEvent(pasteEvent(transfer));
  } else {
    return { ok: false, placed: false };
  }
  const names = list.map((a) => String((a && a.name) || '').trim());
  const startedAt = Date.now();
  for (;;) {
    if (attachmentEvidence(names, imagesBefore)) return { ok: true, placed: true };
    if (Date.now() - startedAt >= 18000) return { ok: false, placed: true };
    await sleep(300);
  }
}

// ---- The run -------------------------------------------------------------------------------

let activePromptBox = null;
let networkReplyCapture = null;
let baseline = { assistantCount: 0, userCount: 0, assistantTexts: new Set() };

function takeBaseline() {
  const assistants = assistantNodes();
  return {
    assistantCount: assistants.length,
    userCount: userNodes().length,
    // Both readings of each old reply: the page lane polls text content, not laid-out text.
    assistantTexts: new Set(assistants.flatMap((el) => [answerVisibleText(el), answerText(el)])),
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

// ==== The reply ============================================================================

const knownAssistantTexts = (Array.isArray(payload.knownAssistantTexts) ? payload.knownAssistantTexts : [])
  .map(collapse).filter((text) => text !== '');

// An old reply still on the page is never taken for the new one.
function isKnownAssistantText(text) {
  const candidate = collapse(text);
  if (candidate === '') return false;
  return knownAssistantTexts.some((known) => candidate === known || candidate.includes(known) ||
    known.includes(candidate));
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
  if (trimmed === '' || trimmed === lastStreamedAssistantText || isKnownAssistantText(trimmed)) return false;
  if (isFinal || lastStreamedAssistantText === '') return true;
  if (Math.abs(trimmed.length - lastStreamedAssistantText.length) >= STREAM_MIN_DELTA_CHARS) return true;
  if (Date.now() - lastStreamedAt >= STREAM_MIN_INTERVAL_MS) return true;
  return /[.!?]$/.test(trimmed);
}

// `node` is the page element the text came from; none for text from the network.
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
  report('stream_provider_bridge_turn', {
    threadId: payload.threadId, service: payload.service, attemptId: payload.attemptId,
    assistantText: text,
    assistantRenderedHtml: fromPage ? cleanMessageHtml(node) : null,
    imageUrls: fromPage ? latestAssistantImageUrls() : [],
    isFinal: Boolean(isFinal),
  });
}

// ---- The network reply capture -------------------------------------------------------------

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function contentText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(contentText).filter((t) => t !== '').join('\n');
  if (isObject(value)) {
    if (typeof value.text === 'string') return value.text;
    if (typeof value.value === 'string') return value.value;
    if (typeof value.content === 'string') return value.content;
    if (Array.isArray(value.parts)) return contentText(value.parts);
    if (Array.isArray(value.content)) return contentText(value.content);
  }
  return '';
}

function authorRole(value) {
  return isObject(value) && isObject(value.author) && typeof value.author.role === 'string'
    ? value.author.role : '';
}

function firstText(...values) {
  for (const value of values) if (typeof value === 'string' && value !== '') return value;
  return '';
}

function timeOf(value) {
  if (!isObject(value)) return null;
  if (typeof value.create_time === 'number') return value.create_time;
  if (typeof value.update_time === 'number') return value.update_time;
  return null;
}

// The newest whole assistant message in the value, and the id of any assistant message seen.
function findSnapshot(value) {
  const candidates = [];
  let assistantId = null;
  let lastMessage = null;  // the last message of any role: the one later patches change
  let order = 0;
  const visit = (node, depth) => {
    if (depth > 10 || node === null || typeof node !== 'object') return;
    if (Array.isArray(node)) {
      node.forEach((item) => visit(item, depth + 1));
      return;
    }
    const message = isObject(node.message) ? node.message : node;
    const role = firstText(authorRole(message), message.role, authorRole(node), node.role);
    let reply = false;
    let text = '';
    const id = firstText(message.id, message.message_id) || null;
    if (role === 'assistant') {
      const recipient = message.recipient !== undefined ? message.recipient
        : node.recipient !== undefined ? node.recipient : 'all';
      const content = isObject(message.content) ? message.content : isObject(node.content) ? node.content : null;
      const type = content && typeof content.content_type === 'string' ? content.content_type : '';
      if (recipient === 'all' && (type === '' || type === 'text' || type === 'multimodal_text')) {
        reply = true;
        text = contentText(message.content !== undefined ? message.content
          : node.content !== undefined ? node.content : message);
        if (id) assistantId = id;
        if (text !== '') {
          const time = timeOf(message) !== null ? timeOf(message) : timeOf(node) !== null ? timeOf(node) : 0;
          candidates.push({ text, id, time, order: order++ });
        }
      }
    }
    if (role !== '') lastMessage = { id, reply, text };
    for (const key of ['v', 'o', 'data', 'message', 'messages', 'mapping', 'conversation', 'item']) {
      if (!(key in node)) continue;
      const child = node[key];
      if (key === 'message' && child === message) continue;  // already read as the message
      if (key === 'mapping' && isObject(child)) {
        Object.values(child).forEach((entry) => visit(entry, depth + 1));
      } else {
        visit(child, depth + 1);
      }
    }
  };
  visit(value, 0);
  candidates.sort((a, b) => (b.time - a.time) || (b.order - a.order) || (b.text.length - a.text.length));
  return { snapshot: candidates[0] || null, assistantId, lastMessage };
}

const DELTA_PATH = /content|parts|text|answer|response/i;
const NOT_DELTA_PATH = /id|metadata|status|conversation_id|parent/i;
const DELTA_TYPE = /delta|append|stream|response\.output_text|content\.part/;

function patchPath(node) {
  const path = node.p !== undefined ? node.p : node.path;
  if (Array.isArray(path)) return path.join('.');
  return typeof path === 'string' ? path : null;
}

// Texts the value adds to the reply. A patch that appends to the message text ("o": "append",
// or a bare {"v": …} continuing the previous append) is appended as it is; other delta texts
// either extend the text so far or are added to it.
function findDeltas(value, stream) {
  const deltas = [];
  const seen = new Set();
  const add = (text, mode) => {
    if (typeof text !== 'string' || text === '') return;
    if (mode === 'merge') {
      if (seen.has(text)) return;
      seen.add(text);
    }
    deltas.push({ text, mode });
  };
  if (isObject(value) && typeof value.v === 'string' && value.p === undefined &&
      value.path === undefined && value.o === undefined && value.type === undefined) {
    if (stream.appendPath) add(value.v, 'append');
    return deltas;
  }
  const visit = (node, depth) => {
    if (depth > 10 || node === null || typeof node !== 'object') return;
    if (Array.isArray(node)) {
      node.forEach((item) => visit(item, depth + 1));
      return;
    }
    const path = patchPath(node);
    if (path !== null) {
      const isText = DELTA_PATH.test(path) && !NOT_DELTA_PATH.test(path);
      const op = typeof node.o === 'string' ? node.o : typeof node.op === 'string' ? node.op : '';
      stream.appendPath = isText && (op === 'append' || op === '') ? path : null;
      if (isText) {
        const text = contentText(node.v !== undefined ? node.v : node.value);
        add(text, op === 'append' ? 'append' : op === 'replace' ? 'replace' : 'merge');
      }
    }
    const typeValue = firstText(node.type, node.event, node.message_type).toLowerCase();
    if (typeValue && DELTA_TYPE.test(typeValue)) {
      let text = '';
      for (const key of ['delta', 'text', 'content', 'parts']) {
        text = contentText(node[key]);
        if (text !== '') break;
      }
      if (text === '' && isObject(node.item)) text = contentText(node.item.content);
      add(text, 'merge');
    }
    for (const key of ['data', 'delta', 'content', 'item', 'v', 'o', 'ops', 'patches']) {
      if (key in node) visit(node[key], depth + 1);
    }
  };
  visit(value, 0);
  return deltas;
}

function requestUrl(input) {
  if (typeof input === 'string') return input;
  if (input && typeof input.url === 'string') return input.url;
  if (input && typeof input.href === 'string') return input.href;
  return '';
}

function requestMethod(input, init) {
  const method = (init && init.method) || (input && typeof input === 'object' && input.method) || 'GET';
  return String(method).toUpperCase();
}

function requestPath(url) {
  try {
    return new URL(url, window.location.origin).pathname;
  } catch (_) {
    return String(url).split(/[?#]/)[0];
  }
}

function backendPath(url) {
  return requestPath(url);
}

function isSendPath(url) {
  const path = requestPath(url);
  return /\/backend-api\/codex\/responses$/i.test(path) || /\/backend-api\/(?:f\/)?conversation$/i.test(path);
}

function installNetworkReplyCapture() {
  // textId: the reply message whose text latestText holds.
  const state = { latestText: '', textId: null, done: false, sawSend: false, sawNetworkChunk: false,
                  capturedMessageId: null };
  const queries = {
    latestText: () => state.latestText,
    isDone: () => state.done,
    sawSend: () => state.sawSend,
    sawAcceptedSendSignal: () => state.sawSend || state.sawNetworkChunk || state.latestText !== '',
    getMessageId: () => state.capturedMessageId,
    restore: () => {},
  };
  const replaced = window.fetch;
  if (typeof replaced !== 'function') return queries;

  const finishText = () => {
    if (state.latestText === '') return;
    state.done = true;
    streamAssistant(state.latestText, true, null);
  };

  const absorb = (value, stream) => {
    const found = findSnapshot(value);
    if (found.assistantId) state.capturedMessageId = found.assistantId;
    // Patches change the message the stream last started: a tool call, hidden reasoning or
    // the user's own message never adds to the reply, and a new reply message starts afresh.
    if (found.lastMessage) {
      const message = found.lastMessage;
      if (message.reply && stream.replyStarted && message.id !== stream.replyId && !found.snapshot) {
        state.latestText = message.text;
        state.textId = message.id;
      }
      stream.inReply = message.reply;
      if (message.reply) {
        if (!stream.replyStarted && !found.snapshot && state.latestText === '') state.textId = message.id;
        stream.replyStarted = true;
        stream.replyId = message.id;
      }
    }
    if (found.snapshot) {
      const snap = found.snapshot;
      if (snap.id) state.capturedMessageId = snap.id;
      // Snapshots of one message only grow; one of another message (the final answer after
      // a longer commentary and a tool call) is a new reply and replaces the text.
      const otherMessage = Boolean(snap.id) && state.textId !== null && snap.id !== state.textId;
      if (otherMessage || snap.text.length >= state.latestText.length) {
        state.latestText = snap.text;
        if (snap.id) state.textId = snap.id;
      }
      bridgeTiming('first_network_snapshot', 'chars=' + state.latestText.length);
      streamAssistant(state.latestText, false, null);
      return;
    }
    if (stream.inReply === false) return;
    for (const delta of findDeltas(value, stream)) {
      const before = state.latestText;
      if (delta.mode === 'append') {
        state.latestText = before + delta.text;
      } else if (delta.mode === 'replace') {
        state.latestText = delta.text;
      } else {
        if (delta.text === before || before.startsWith(delta.text)) continue;
        state.latestText = delta.text.startsWith(before) ? delta.text : before + delta.text;
      }
      if (state.latestText === before) continue;
      bridgeTiming('first_network_delta', 'chars=' + state.latestText.length);
      streamAssistant(state.latestText, false, null);
    }
  };

  const handleLine = (line, stream) => {
    const trimmed = line.trim();
    if (!trimmed.startsWith('data:')) return;
    const data = trimmed.slice(5).replace(/^\s+/, '');
    if (data === '' || data === '[DONE]') {
      finishText();
      return;
    }
    try {
      absorb(JSON.parse(data), stream);
    } catch (_) {}
  };

  const handlePiece = (piece, stream) => {
    if (piece.includes('data:')) {
      piece.split(/\r?\n/).forEach((line) => handleLine(line, stream));
      return;
    }
    if (piece.trim() === '') return;
    try {
      absorb(JSON.parse(piece), stream);
    } catch (_) {}
  };

  const watch = async (response) => {
    const contentType = (response.headers && response.headers.get('content-type')) || '';
    if (!/json|event-stream|text/i.test(contentType)) return;
    const stream = { appendPath: null, inReply: null, replyStarted: false, replyId: null };
    try {
      const reader = response.body && typeof response.body.getReader === 'function'
        ? response.body.getReader() : null;
      if (!reader) {
        handlePiece(await response.text(), stream);
        finishText();
        return;
      }
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const chunk = await reader.read();
        if (chunk.done) break;
        const decoded = decoder.decode(chunk.value, { stream: true });
        if (!state.sawNetworkChunk && decoded.trim() !== '') {
          state.sawNetworkChunk = true;
          bridgeTiming('first_network_chunk', 'chars=' + decoded.length + ' type=' + contentType);
        }
        buffer += decoded;
        const pieces = buffer.split(/\n{2,}/);
        buffer = pieces.pop();
        pieces.forEach((piece) => handlePiece(piece, stream));
      }
      buffer += decoder.decode();
      handlePiece(buffer, stream);
      finishText();
    } catch (error) {
      console.error('[Orvanel] network reply capture failed', error);
    }
  };

  const wrapper = function fetch(input, init) {
    const url = requestUrl(input);
    const method = requestMethod(input, init);
    return replaced.apply(this, arguments).then((response) => {
      try {
        if (method === 'POST' && url.includes('/backend-api/')) {
          bridgeTiming('backend_post_seen', backendPath(url) + ' status=' + response.status);
        }
        if (method === 'POST' && isSendPath(url)) {
          state.sawSend = true;
          bridgeTiming('send_fetch_seen', backendPath(url) + ' status=' + response.status);
          watch(response.clone());
        }
      } catch (error) {
        console.error('[Orvanel] network reply capture failed', error);
      }
      return response;
    });
  };
  window.fetch = wrapper;
  queries.restore = () => {
    if (window.fetch === wrapper) window.fetch = replaced;
  };
  return queries;
}

// ---- The two reply lanes -------------------------------------------------------------------

async function waitForNetworkReply(capture) {
  const startedAt = Date.now();
  let lastText = '';
  let changedAt = startedAt;
  while (Date.now() - startedAt < SEND_TIMEOUT_MS) {
    if (isCancelled() || replySettled) return null;
    const text = String(capture.latestText() || '').trim();
    if (text !== '' && text !== lastText && !isKnownAssistantText(text)) {
      lastText = text;
      changedAt = Date.now();
    }
    if (lastText !== '' && !isKnownAssistantText(lastText) && capture.isDone()) {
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

async function waitForAssistantReply(baselineCount, baselineTexts) {
  const startElement = latestAssistant();
  const startText = answerText(startElement);
  const startedAt = Date.now();
  let remembered = '';
  let changedAt = startedAt;
  while (Date.now() - startedAt < SEND_TIMEOUT_MS) {
    if (isCancelled() || replySettled) return null;
    const el = latestAssistant();
    const text = answerText(el);
    const isNew = Boolean(el) && (assistantNodes().length > baselineCount || el !== startElement ||
      text !== startText);
    if (isNew && text !== '' && text !== remembered && !baselineTexts.has(text) &&
        !isKnownAssistantText(text)) {
      remembered = text;
      changedAt = Date.now();
      streamAssistant(text, false, el);
    }
    if (remembered !== '' && isNew && text === remembered && !isKnownAssistantText(remembered) &&
        Date.now() - changedAt >= STABLE_REPLY_MS && !stopButtonShows()) {
      const settled = await waitForRenderedAssistantToSettle(el);
      if (replySettled) return null;
      const settledText = answerVisibleText(settled) || remembered;
      if (isKnownAssistantText(settledText)) {
        remembered = '';
        await sleep(180);
        continue;
      }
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
    waitForAssistantReply(baseline.assistantCount, baseline.assistantTexts),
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
    const sameMessage = (capturedId && elementId && capturedId === elementId) ||
      ((!capturedId || !elementId) && !isKnownAssistantText(pageText));
    // Only a reply that is new on the page can replace the network's.
    if (sameMessage && el && pageText !== '' && !isKnownAssistantText(pageText) &&
        !baseline.assistantTexts.has(pageText) &&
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
    if (networkText !== '' && !isKnownAssistantText(networkText)) {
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
