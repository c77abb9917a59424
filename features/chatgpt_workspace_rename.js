// Renames a ChatGPT project; the new name is stored only after ChatGPT accepted it.
const projectId = __PROJECT_ID__;
const newName = __NEW_NAME__;
const threadId = __THREAD_ID__;

(async function () {
  const invoke = resolveInvoke();
  if (!invoke) {
    console.warn('[Orvanel] run_workspace_rename: no invoke available');
    return;
  }
  const helpers = window.__orvanel;
  if (!helpers || typeof helpers.renameWorkspace !== 'function') {
    console.warn('[Orvanel] run_workspace_rename: renameWorkspace helper not available');
    return;
  }
  try {
    await helpers.renameWorkspace(projectId, newName);
    console.log('[Orvanel] run_workspace_rename: API call done');
    await invoke('set_workspace_name', { threadId: threadId, workspaceName: newName });
    console.log('[Orvanel] run_workspace_rename: name persisted in SQLite');
  } catch (error) {
    console.error('[Orvanel] run_workspace_rename error', errorText(error));
  }
})();
