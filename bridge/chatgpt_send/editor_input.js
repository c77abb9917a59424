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
