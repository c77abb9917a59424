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
