// Edits a sent user message through the ChatGPT page's own edit control, so ChatGPT makes the
// new branch and its reply itself; the local copy catches up by a later import. Reports the
// outcome with report_edit_status, then, once the regenerated reply has stopped streaming,
// report_edit_regenerated. It acts only in the conversation it was made for, and finds the
// message by its provider id, else by its place from the end with its words checked: never by
// words alone, which another message may share.
const threadId = __THREAD_ID__;
const oldText = __OLD_TEXT__;
const newText = __NEW_TEXT__;
const nodeId = __NODE_ID__;
const position = __POSITION__;
const conversationId = __CONVERSATION_ID__;

// How long a page that has just loaded may take to show the conversation's messages.
const MESSAGES_WAIT_MS = 20000;
const MESSAGES_POLL_MS = 250;

const invoke = resolveInvoke();

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function norm(text) {
  return String(text == null ? '' : text).replace(/\s+/g, ' ').trim();
}

function textOf(el) {
  const t = el.innerText;
  return typeof t === 'string' ? t : (el.textContent || '');
}

function quietly(command, args) {
  try {
    if (invoke) Promise.resolve(invoke(command, args)).catch(() => {});
  } catch (_) {}
}

function done(ok, text) {
  quietly('debug_log', { message: '[edit-bridge] ' + text });
  quietly('report_edit_status', { threadId, ok, message: text });
}

function userMessages() {
  return Array.from(document.querySelectorAll('[data-message-author-role="user"]'));
}

function pageConversationId() {
  const match = /\/c\/([A-Za-z0-9-]+)/.exec(location.pathname || '');
  return match ? match[1] : '';
}

function findTarget(users) {
  if (nodeId !== null) return users.find((el) => el.getAttribute('data-message-id') === nodeId) || null;
  if (position === null) return null;
  const el = users[users.length - 1 - position];
  return el && norm(textOf(el)) === norm(oldText) ? el : null;
}

// The messages of a page that has just loaded come a moment after it.
async function waitForTarget() {
  const startedAt = Date.now();
  for (;;) {
    const users = userMessages();
    const target = findTarget(users);
    if (target || Date.now() - startedAt >= MESSAGES_WAIT_MS) return { users, target };
    await sleep(MESSAGES_POLL_MS);
  }
}

function findEditControl(container) {
  const inside = Array.from(container.querySelectorAll('button')).find((b) =>
    /edit/i.test(b.getAttribute('aria-label') || '') ||
    b.getAttribute('data-testid') === 'edit-message-button');
  if (inside) return inside;
  const around = container.parentElement || document;
  return Array.from(around.querySelectorAll('button')).find((b) =>
    /edit/i.test(b.getAttribute('aria-label') || '')) || null;
}

function hasCancel(el) {
  return Array.from(el.querySelectorAll('button')).some((b) => /cancel/i.test(textOf(b)));
}

function findSendButton(textarea) {
  let scope = textarea.parentElement;
  for (let i = 0; i < 5 && scope; i++) {
    if (hasCancel(scope)) break;
    scope = scope.parentElement;
  }
  if (!scope) scope = textarea.closest('form') || document;
  const candidates = Array.from(scope.querySelectorAll('button')).filter((b) => !b.disabled);
  return candidates.find((b) => /send/i.test(textOf(b)) && !/cancel/i.test(textOf(b))) ||
    // Only an explicit type: a button without one reports "submit" too, Cancel included.
    candidates.find((b) => (b.getAttribute('type') || '').toLowerCase() === 'submit') ||
    candidates.filter((b) => !/cancel/i.test(textOf(b))).pop() || null;
}

function replyStreaming() {
  if (document.querySelector('[data-testid="stop-button"]')) return true;
  return Array.from(document.querySelectorAll('button')).some((b) =>
    (b.getAttribute('aria-label') || '').toLowerCase().indexOf('stop') >= 0);
}

(async function () {
  try {
    if (pageConversationId() !== conversationId) {
      done(false, 'ChatGPT shows another conversation than this thread\'s. Nothing was edited; try again.');
      return;
    }
    const { users, target } = await waitForTarget();
    if (users.length === 0) {
      done(false, 'This conversation has no editable messages open in ChatGPT (it may have been deleted in ChatGPT).');
      return;
    }
    if (!target) {
      done(false, 'Could not find that message in ChatGPT to edit.');
      return;
    }
    const container = target.closest('article') || target.parentElement || target;
    container.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    await sleep(120);

    const edit = findEditControl(container);
    if (!edit) {
      done(false, 'Could not find the edit control in ChatGPT.');
      return;
    }
    edit.click();
    await sleep(350);
    const textarea = (container.parentElement || container).querySelector('textarea') ||
      document.querySelector('textarea');
    if (!textarea) {
      done(false, 'ChatGPT did not open an edit field.');
      return;
    }
    // The prototype's setter, so the page's own framework sees the change.
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    setter.call(textarea, newText);
    textarea.dispatchEvent(new Event('input', { bubbles: true }));
    await sleep(250);

    const send = findSendButton(textarea);
    if (!send) {
      done(false, 'Could not find the Send button in the edit field.');
      return;
    }
    send.click();
    done(true, 'edit submitted');

    let seen = false;
    for (let poll = 1; poll <= 600; poll++) {
      await sleep(500);
      if (replyStreaming()) seen = true;
      else if (seen) break;
      if (!seen && poll >= 32) break;
    }
    quietly('report_edit_regenerated', { threadId });
  } catch (error) {
    done(false, 'Edit error: ' + (error && typeof error.message === 'string' ? error.message : String(error)));
  }
})();
