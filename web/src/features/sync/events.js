// Reacting to what the native side reports: bridge status, streamed turns, import outcomes.
// Until they are built, subscribing does nothing.

export async function bindBackendEvents() {}
