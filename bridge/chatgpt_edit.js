// Edits a sent user message through the ChatGPT page's own edit control, so ChatGPT makes the
// new branch and its reply itself; the local copy catches up by a later import. Reports the
// outcome with report_edit_status, then, once the regenerated reply has stopped streaming,
// report_edit_regenerated.
const threadId = __THREAD_ID__;
const oldText = __OLD_TEXT__;
const newText = __NEW_TEXT__;
const nodeId = __NODE_ID__;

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

function findTarget(users) {
  if (nodeId !== null) {
    const byId = users.find((el) => el.getAttribute('data-message-id') === nodeId);
    if (byId) return byId;
  }
  const head = Array.from(norm(oldText)).slice(0, 80).join('');
  let found = null;
  for (const el of users) {
    if (norm(textOf(el)).indexOf(head) >= 0) found = el;
  }
  return found;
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
    const users = Array.from(document.querySelectorAll('[data-message-author-role="user"]'));
    if (users.length === 0) {
      done(false, 'This conversation has no editable messages open in ChatGPT (it may have been deleted in ChatGPT).');
      return;
    }
    const target = findTarget(users);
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
