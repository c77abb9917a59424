// Puts a ChatGPT conversation into a project of the user's: adopts the project the thread
// already lives in (by name), or creates a new one named after the conversation and moves the
// conversation into it. Stores the project id, name and origin, then answers
// workspace_assignment_done; every write is awaited so the answer comes after them.
const threadId = __THREAD_ID__;
const adoptName = __ADOPT_NAME__;
const fallbackName = __FALLBACK_NAME__;
const conversationId = __CONVERSATION_ID__;

function ovProjectId(id) {
  return typeof id === 'string' && id.startsWith('g-p-');
}

(async function () {
  const invoke = resolveInvoke();
  if (!invoke) {
    console.warn('[Orvanel] run_workspace_assignment: no invoke available');
    return;
  }
  const log = (message) => {
    console.log('[Orvanel] run_workspace_assignment:', message);
    try {
      Promise.resolve(invoke('debug_log', { message: '[workspace-assign] ' + message }))
        .catch(() => {});
    } catch (_) {}
  };
  const failed = () => invoke('workspace_assignment_done',
                              { threadId: threadId, workspaceId: '', success: false });

  const helpers = window.__orvanel;
  if (!helpers || typeof helpers.ensureProject !== 'function' ||
      typeof helpers.assignConversationToProject !== 'function') {
    log('ERROR: project helpers not available on window.__orvanel');
    try {
      Promise.resolve(failed()).catch(() => {});
    } catch (_) {}
    return;
  }

  try {
    let token = '';
    if (typeof helpers.getAccessToken === 'function') token = (await helpers.getAccessToken()) || '';

    if (typeof adoptName === 'string' && adoptName !== '') {
      // The thread already lives in a project of the user's: never move it out.
      log('ADOPTION path — looking up existing native folder "' + adoptName + '"');
      const projectId = await helpers.ensureProject(adoptName, false);
      if (!ovProjectId(projectId)) {
        throw new Error('adoption lookup returned invalid gizmo id: ' + projectId);
      }
      log('adopted folder gizmoId=' + projectId +
          ' — conversation already lives there, skipping move');
      await invoke('set_workspace_id', { threadId: threadId, workspaceId: projectId });
      await invoke('set_workspace_name', { threadId: threadId, workspaceName: adoptName });
      await invoke('set_workspace_origin', { threadId: threadId, origin: 'adopted' });
      log('adoption persisted to SQLite');
      await invoke('workspace_assignment_done', {
        threadId: threadId, workspaceId: projectId, success: true, nativeTitle: adoptName,
      });
      return;
    }

    let title = fallbackName;
    try {
      const headers = { 'Content-Type': 'application/json' };
      if (token) headers.Authorization = 'Bearer ' + token;
      const response = await fetch('/backend-api/conversation/' + ovSegment(conversationId),
                                   { credentials: 'include', headers: headers });
      if (response.ok) {
        const conversation = await response.json();
        if (conversation && typeof conversation.title === 'string' &&
            !ovBlank(conversation.title)) {
          title = ovTrim(conversation.title);
          log('native title fetched: "' + title + '"');
        }
      } else {
        log('native title fetch returned ' + response.status + ', using fallback: "' + title + '"');
      }
    } catch (error) {
      log('WARNING: could not fetch native title, using fallback: ' + errorText(error));
    }

    // Always a new project: deleted and archived projects still come back from the listing,
    // and a match by name could hide the conversation in a folder the user cannot see.
    log('calling ensureProject("' + title + '", forceCreate=true)...');
    const projectId = await helpers.ensureProject(title, true);
    log('projectGizmoId=' + projectId);
    if (!ovProjectId(projectId)) {
      throw new Error('ensureProject returned invalid gizmo id: ' + projectId);
    }
    log('assigning conversation to project...');
    await helpers.assignConversationToProject(conversationId, projectId);
    log('assigned OK');
    await invoke('set_workspace_id', { threadId: threadId, workspaceId: projectId });
    await invoke('set_workspace_name', { threadId: threadId, workspaceName: title });
    await invoke('set_workspace_origin', { threadId: threadId, origin: 'created' });
    log('done — persisted to SQLite');
    await invoke('workspace_assignment_done', {
      threadId: threadId, workspaceId: projectId, success: true, nativeTitle: title,
    });
  } catch (error) {
    log('ERROR: ' + errorText(error));
    try {
      await failed();
    } catch (_) {}
  }
})();
