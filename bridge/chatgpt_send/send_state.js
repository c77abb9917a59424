// Carries one send through the ChatGPT web app from inside its own page: the page's composer,
// the page's own send button (pressed once, with one guarded recovery), and the page's own
// requests. The reply is followed from the page's stream and from its rendering at once; the
// run ends with exactly one finish or one failure report, or silently when the user stopped it.
// Runs after the calling piece (postCommand, resolveInvoke, errorText), the ChatGPT page piece
// (onChatgptHost, pageConversationId) and the page's record of the send attempts (isCancelled)
// inside its own function.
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
