// The page API: how the page finds the desktop bridge, and the two functions every area calls
// through it. `invoke` runs a named command and resolves with its JSON result or rejects with
// its error text; `listen` subscribes to a named event (it may be absent).
import { RUNTIME_MISSING_MESSAGE } from "./constants.js";
import { errorText } from "./text.js";

export let invoke = null;
export let listen = null;

// Boot sets the pair once the bridge is resolved.
export function useDesktopBridge(bridge) {
  invoke = bridge.invoke;
  listen = bridge.listen;
}

// The promise of a call that may also throw before it returns one.
export function attempt(call) {
  try {
    return Promise.resolve(call());
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls a command whose answer nobody waits for; its failure is only logged.
export function invokeQuietly(command, args, failureNote) {
  return attempt(() => invoke(command, args))
    .catch((error) => {
      console.warn(`[Orvanel] ${failureNote || command + " failed"}:`, error);
      return null;
    });
}

export function isDesktopRuntimeAvailable() {
  const api = window.__ORVANEL__;
  const internals = window.__ORVANEL_INTERNALS__;
  return Boolean(
    (api && api.core && typeof api.core.invoke === "function") ||
      (internals && typeof internals.invoke === "function"),
  );
}

// Rejections read as plain texts, as from the public API.
function textRejecting(internals) {
  return (command, args) =>
    attempt(() => internals.invoke(command, args)).catch((error) => {
      throw errorText(error);
    });
}

export async function resolveDesktopBridge() {
  const internals = window.__ORVANEL_INTERNALS__;
  if (internals && typeof internals.invoke === "function") {
    if (!window.__ORVANEL__ || typeof window.__ORVANEL__ !== "object") window.__ORVANEL__ = {};
    const api = window.__ORVANEL__;
    if (!api.core || typeof api.core !== "object") api.core = {};
    if (typeof api.core.invoke !== "function") api.core.invoke = textRejecting(internals);
  }
  const api = window.__ORVANEL__;
  const core = api && api.core;
  const events = api && api.event;
  let resolvedInvoke = null;
  if (core && typeof core.invoke === "function") {
    resolvedInvoke = (command, args) => core.invoke(command, args);
  } else if (internals && typeof internals.invoke === "function") {
    resolvedInvoke = textRejecting(internals);
  }
  let resolvedListen = null;
  if (events && typeof events.listen === "function") {
    resolvedListen = (name, handler) => Promise.resolve(events.listen(name, handler));
  } else if (internals && typeof internals.listen === "function") {
    resolvedListen = (name, handler) => Promise.resolve(internals.listen(name, handler));
  }
  if (!resolvedInvoke) throw new Error(RUNTIME_MISSING_MESSAGE);
  return { invoke: resolvedInvoke, listen: resolvedListen };
}

// Subscribes to an event when the page has a listen function; a refused subscription is only
// logged.
export function subscribeQuietly(name, handler) {
  if (typeof listen !== "function") return Promise.resolve(null);
  return attempt(() => listen(name, handler))
    .catch((error) => {
      console.warn(`[Orvanel] could not subscribe to ${name}:`, error);
      return null;
    });
}

export async function getPreference(key) {
  try {
    const value = await invoke("get_preference", { key });
    return value === undefined ? null : value;
  } catch (error) {
    console.warn(`[Orvanel] Failed to load preference ${key}:`, error);
    return null;
  }
}

export async function savePreference(key, value) {
  try {
    await invoke("save_preference", { key, value });
  } catch (error) {
    console.warn(`[Orvanel] Failed to save preference ${key}:`, error);
  }
}

export async function copyTurnText(text) {
  try {
    await invoke("copy_to_clipboard", { text });
  } catch (error) {
    console.warn("[Orvanel] Failed to copy text:", error);
  }
}
