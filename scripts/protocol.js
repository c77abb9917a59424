// Calling the native side from a provider page. This text opens each page script, inside the
// script's own function, so every script carries its own copy and works alone; nothing here
// becomes a page global. The options below are filled in per script:
//   rejectionLog  console text for a rejected fire-and-forget call, or null to send the failure
//                 to the debug log instead ("<command> failed: <message>")
//   rawFallback   whether a page without an invoke function may post a raw one-way call
//   resolveOnce   look the calling functions up once, when the script starts
//   debugTag      prefix of the script's debug-log lines
const __orvanelCallOptions = __CALL_OPTIONS__;

// The first invoke function the page offers: the public page API's core.invoke, else the
// internal bridge's invoke. Both take a command name and an argument object and promise the
// answer, rejecting with the error text.
function resolveInvoke() {
  try {
    const api = window.__ORVANEL__;
    if (api && api.core && typeof api.core.invoke === 'function') {
      return (command, args) => api.core.invoke(command, args);
    }
  } catch (_) {}
  try {
    const internals = window.__ORVANEL_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') {
      return (command, args) => internals.invoke(command, args);
    }
  } catch (_) {}
  return null;
}

// The internal bridge's raw, one-way post, or null.
function resolvePostMessage() {
  try {
    const internals = window.__ORVANEL_INTERNALS__;
    if (internals && typeof internals.postMessage === 'function') {
      return (message) => internals.postMessage(message);
    }
  } catch (_) {}
  return null;
}

// A raw call registers no answer callback: both identifiers are 0 and no answer comes back.
function rawCallMessage(command, commandPayload) {
  return { cmd: command, callback: 0, error: 0, payload: commandPayload, options: {} };
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  try {
    return String(error);
  } catch (_) {
    return 'unknown error';
  }
}

const __orvanelInvokeAtStart = __orvanelCallOptions.resolveOnce ? resolveInvoke() : null;
const __orvanelPostAtStart = __orvanelCallOptions.resolveOnce ? resolvePostMessage() : null;

function __orvanelInvoke() {
  return __orvanelCallOptions.resolveOnce ? __orvanelInvokeAtStart : resolveInvoke();
}

function __orvanelPost() {
  return __orvanelCallOptions.resolveOnce ? __orvanelPostAtStart : resolvePostMessage();
}

// One line for the debug log, prefixed with the script's tag. Every failure is swallowed.
function postDebug(message) {
  try {
    const args = { message: __orvanelCallOptions.debugTag + String(message) };
    const invoke = __orvanelInvoke();
    if (invoke) {
      Promise.resolve(invoke('debug_log', args)).catch(() => {});
      return;
    }
    const post = __orvanelPost();
    if (post) post(rawCallMessage('debug_log', args));
  } catch (_) {}
}

function __orvanelLogRejection(command, error) {
  try {
    if (__orvanelCallOptions.rejectionLog === null) {
      postDebug(command + ' failed: ' + errorText(error));
    } else {
      console.error(__orvanelCallOptions.rejectionLog, error);
    }
  } catch (_) {}
}

// Fire and forget: true once the call is on its way, false when the page offers no way to
// call. The answer is never looked at; a rejection is only logged, never retried.
function postCommand(command, commandPayload) {
  const invoke = __orvanelInvoke();
  if (invoke) {
    let pending;
    try {
      pending = invoke(command, commandPayload);
    } catch (error) {
      pending = Promise.reject(error);
    }
    Promise.resolve(pending).catch((error) => __orvanelLogRejection(command, error));
    return true;
  }
  if (!__orvanelCallOptions.rawFallback) return false;
  const post = __orvanelPost();
  if (!post) return false;
  try {
    post(rawCallMessage(command, commandPayload));
    return true;
  } catch (_) {
    return false;
  }
}

// Refusals made before a command ran: the page-call reader's (size, nesting, form) and the
// argument reader's. A command that ran has told the workspace itself; these it never saw.
const __orvanelRefusedBeforeRun = [/^page call /, /^malformed page call/, /^invalid args `/];

function refusedBeforeRun(error) {
  const text = errorText(error);
  return __orvanelRefusedBeforeRun.some((pattern) => pattern.test(text));
}

// postCommand, and when the call is refused before the command ran, onRefused(text) as well
// (after the rejection is logged), so the script can report the failure another way.
function postCommandOrReport(command, commandPayload, onRefused) {
  const invoke = __orvanelInvoke();
  if (!invoke) return postCommand(command, commandPayload);
  let pending;
  try {
    pending = invoke(command, commandPayload);
  } catch (error) {
    pending = Promise.reject(error);
  }
  Promise.resolve(pending).catch((error) => {
    __orvanelLogRejection(command, error);
    if (refusedBeforeRun(error)) {
      try {
        onRefused(errorText(error));
      } catch (_) {}
    }
  });
  return true;
}

// The quiet form: the same lookup and raw fallback, every failure swallowed, no result.
function callQuietly(command, commandPayload) {
  try {
    const invoke = __orvanelInvoke();
    if (invoke) {
      Promise.resolve(invoke(command, commandPayload)).catch(() => {});
      return;
    }
    const post = __orvanelPost();
    if (post) post(rawCallMessage(command, commandPayload));
  } catch (_) {}
}
