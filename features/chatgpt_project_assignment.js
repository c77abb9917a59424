// Moves a ChatGPT conversation into a known project and stores the project id once the move
// was accepted. Nobody waits for an answer: the log shows how it went.
const conversationId = __CONVERSATION_ID__;
const projectId = __PROJECT_ID__;
const threadId = __THREAD_ID__;

(async function () {
  const invoke = resolveInvoke();
  if (!invoke) return;
  const log = (message) => {
    console.log('[Orvanel] assign_to_project:', message);
    try {
      Promise.resolve(invoke('debug_log', { message: '[assign-project] ' + message }))
        .catch(() => {});
    } catch (_) {}
  };
  const helpers = window.__orvanel;
  if (!helpers || typeof helpers.assignConversationToProject !== 'function') {
    log('ERROR: assignConversationToProject not available');
    return;
  }
  try {
    log('assigning conv=' + conversationId + ' to gizmo=' + projectId);
    await helpers.assignConversationToProject(conversationId, projectId);
    log('assigned OK');
    await invoke('set_workspace_id', { threadId: threadId, workspaceId: projectId });
    log('persisted to SQLite');
  } catch (error) {
    log('ERROR: ' + errorText(error));
  }
})();
