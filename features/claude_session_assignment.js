// Puts a Claude conversation into a Claude project, first creating a private project when no
// project id is given, syncs the project so the conversation shows in it, stores the project
// id and answers workspace_assignment_done (not awaited).
const payload = __PAYLOAD__;

(async function () {
  const invoke = resolveInvoke();
  const log = (line) => {
    if (!invoke) return;
    try {
      Promise.resolve(invoke('debug_log', { message: '[claude-assign] ' + line })).catch(() => {});
    } catch (_) {}
  };
  const done = (success, projectId, name) => {
    if (!invoke) return;
    try {
      Promise.resolve(invoke('workspace_assignment_done', {
        threadId: payload.threadId, workspaceId: projectId || '', success: success,
        nativeTitle: name === undefined ? null : name,
      })).catch(() => {});
    } catch (_) {}
  };
  // A request's own options are laid over the defaults: one that brings headers repeats the
  // accept header. A status outside 200..299 throws "<status> <path>".
  const getJson = async (path, options) => {
    const init = Object.assign({ credentials: 'include', headers: { accept: 'application/json' } },
                               options || {});
    const response = await fetch(path, init);
    if (response.status < 200 || response.status > 299) {
      throw new Error(response.status + ' ' + path);
    }
    return response.json();
  };
  const postJson = (body) => ({
    method: 'POST',
    headers: { accept: 'application/json', 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });

  try {
    const organization = organizationId(await getJson('/api/organizations'));
    if (organization === null) throw new Error('no organization found');
    const base = '/api/organizations/' + ovSegment(organization);

    let projectId = typeof payload.existingProjectUuid === 'string' ? payload.existingProjectUuid : '';
    let name = payload.workspaceName;
    if (projectId === '') {
      const project = await getJson(base + '/projects', postJson({
        name: payload.workspaceName, description: '', is_private: true,
      }));
      // Without a uuid there is nothing to move into: a failure, not a success with no id.
      if (!project || typeof project.uuid !== 'string' || project.uuid === '') {
        throw new Error('project creation returned no uuid');
      }
      projectId = project.uuid;
      if (typeof project.name === 'string' && project.name !== '') name = project.name;
      log('created project ' + projectId + ' "' + name + '"');
    } else {
      log('reusing project ' + projectId);
    }

    const moved = await getJson(base + '/chat_conversations/move_many', postJson({
      conversation_uuids: [payload.conversationId], project_uuid: projectId,
    }));
    if (!moved || !Array.isArray(moved.moved) || !moved.moved.includes(payload.conversationId)) {
      log('warning: ' + payload.conversationId + ' not in moved list');
    }
    log('moved ' + payload.conversationId + ' into project ' + projectId);

    // The web app runs the same sync after its own moves; only then does the conversation show
    // in the project's list.
    try {
      await fetch(base + '/projects/' + ovSegment(projectId) + '/sync',
                  Object.assign({ credentials: 'include' }, postJson({ projectUuid: projectId })));
      log('synced project ' + projectId);
    } catch (error) {
      log('sync warn ' + errorText(error));
    }

    if (invoke) {
      try {
        await invoke('set_workspace_id', { threadId: payload.threadId, workspaceId: projectId });
      } catch (_) {}
    }
    done(true, projectId, name);
  } catch (error) {
    log('ERROR ' + errorText(error));
    done(false, '', null);
  }
})();
