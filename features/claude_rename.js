// Gives a Claude conversation a new name through the Claude web app's own endpoints, in the
// user's session. Only the log hears how it went.
const payload = __PAYLOAD__;

(async function () {
  const log = (line) => {
    try {
      const invoke = resolveInvoke();
      if (invoke) {
        Promise.resolve(invoke('debug_log', { message: '[claude-rename] ' + line })).catch(() => {});
      }
    } catch (_) {}
  };
  try {
    const organizations = await (await fetch('/api/organizations', {
      credentials: 'include', headers: { accept: 'application/json' },
    })).json();
    const organization = organizationId(organizations);
    if (organization === null) throw new Error('no organization found');
    const response = await fetch('/api/organizations/' + ovSegment(organization) +
                                 '/chat_conversations/' + ovSegment(payload.remoteThreadId), {
      method: 'PUT',
      credentials: 'include',
      headers: { accept: 'application/json', 'content-type': 'application/json' },
      body: JSON.stringify({ name: payload.newTitle }),
    });
    log('rename ' + payload.remoteThreadId + ' -> ' + response.status);
  } catch (error) {
    log('error ' + errorText(error));
  }
})();
