// Writes the user's ChatGPT projects (name and id, the first 50) to the debug log. A
// diagnostic: the access token is never logged, only whether there is one.
const SIDEBAR = '/backend-api/gizmos/snorlax/sidebar?owned_only=true&conversations_per_gizmo=0&limit=50';
const MAX_PROJECTS = 50;

(async function () {
  const log = (message) => {
    console.log('[Orvanel] ' + message);
    try {
      const invoke = resolveInvoke();
      if (invoke) Promise.resolve(invoke('debug_log', { message: message })).catch(() => {});
    } catch (_) {}
  };
  try {
    let token = '';
    try {
      const session = await fetch('/api/auth/session',
                                  { credentials: 'include', headers: { accept: 'application/json' } });
      if (session.ok) {
        const body = await session.json();
        const value = body && (body.accessToken || body.access_token);
        if (typeof value === 'string') token = value;
      }
    } catch (_) {}
    log('[list_native_projects] token=' + (token ? 'yes(' + token.length + ')' : 'none'));

    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    const response = await fetch(SIDEBAR, { credentials: 'include', headers: headers });
    if (!response.ok) {
      log('[list_native_projects] sidebar fetch failed: ' + response.status);
      return;
    }
    const listing = await response.json();
    const items = (listing && Array.isArray(listing.items) ? listing.items : []).slice(0, MAX_PROJECTS);
    log('[list_native_projects] found ' + items.length + ' projects');
    items.forEach((item, i) => {
      const gizmo = item && item.gizmo && item.gizmo.gizmo;
      const name = gizmo && gizmo.display && typeof gizmo.display.name === 'string' &&
        gizmo.display.name !== '' ? gizmo.display.name : '(no name)';
      const id = gizmo && typeof gizmo.id === 'string' && gizmo.id !== '' ? gizmo.id : '(no id)';
      log('[list_native_projects] ' + i + ': name="' + name + '" id=' + id);
    });
  } catch (error) {
    log('[list_native_projects] error: ' + errorText(error));
  }
})();
