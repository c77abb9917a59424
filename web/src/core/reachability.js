// Whether each provider's page could be reached: a provider window that could not load its page
// shows our error page, and until the provider answers again no text may say it is connected.
import { claimState, STATE } from "./state.js";
import { formatServiceName } from "./text.js";

claimState({
  // service → {text: what the user reads while it cannot be reached, retrying: its window is
  // loading a page again since}
  unreachableProviders: new Map(),
  // Services whose provider answered with the user's own data since the session last changed.
  answeredProviders: new Set(),
});

function serviceKey(service) {
  return service === "claude" ? "claude" : "chatgpt";
}

export function markProviderUnreachable(service, { tls = false } = {}) {
  const name = formatServiceName(serviceKey(service));
  const text = tls
    ? `A secure connection to ${name} could not be established. Retry in the ${name} window once it can.`
    : `${name} cannot be reached. Check your connection, then open the ${name} window and press Retry there.`;
  STATE.unreachableProviders.set(serviceKey(service), { text, retrying: false });
  return text;
}

// The provider window loads a page again (its Retry, a navigation): the status line says so,
// but the provider still counts as unreachable until a page of its own has loaded or it answers.
// A load that merely started (the one a refused send starts among them) may fail again.
export function markProviderRetrying(service) {
  const entry = STATE.unreachableProviders.get(serviceKey(service));
  if (entry) entry.retrying = true;
}

// The provider answered (a page of its own loaded, a listing came, a send it took up).
export function markProviderReachable(service) {
  STATE.unreachableProviders.delete(serviceKey(service));
}

// A listing came or a send was taken up: the evidence of a session that "connected" rests on. A
// page that loaded is none: the provider's own host serves its sign-in page too.
export function markProviderAnswered(service) {
  markProviderReachable(service);
  STATE.answeredProviders.add(serviceKey(service));
}

// Signed out, or the provider asked for a sign-in: no session is known until it answers again.
export function forgetProviderSession(service) {
  STATE.answeredProviders.delete(serviceKey(service));
}

export function providerAnswered(service) {
  const key = serviceKey(service);
  return STATE.answeredProviders.has(key) && !STATE.unreachableProviders.has(key);
}

// What the user reads of a provider that cannot be reached (its window's retry under way
// included), or null while it can be.
export function unreachableNotice(service) {
  const entry = STATE.unreachableProviders.get(serviceKey(service));
  return entry ? entry.text : null;
}

// The status line for a provider whose page failed: its failure, or the retry under way; null
// when nothing stands against a "connected" text.
export function unreachableStatus(service) {
  const entry = STATE.unreachableProviders.get(serviceKey(service));
  if (!entry) return null;
  if (entry.retrying) return { state: "loading", text: `Trying to reach ${formatServiceName(serviceKey(service))}...` };
  return { state: "error", text: entry.text };
}

// One message for a send that never went out because the provider could not be reached.
export function unreachableSendNotice(service, { textReturned }) {
  if (!unreachableNotice(service)) return null;
  const name = formatServiceName(serviceKey(service));
  return textReturned
    ? `${name} cannot be reached, so your message was not sent. It is back in the composer: send it again once ${name} can be reached.`
    : `${name} cannot be reached, so your message was not sent. It is kept here: press Retry on it once ${name} can be reached.`;
}

// A send the native side refused before it began takes its message back into the composer.
export function refusedSendNotice(service) {
  return unreachableSendNotice(service, { textReturned: true });
}
