// What the project-script tests share: the scripts as the program's C++ builds them
// (orv_render_project_script), the shared kit's provider page with an invoke function that keeps the
// workspace writes as the native side would, and a wait until the page has gone quiet.
import { buildDir, json, providerPage as kitPage, renderTool } from '../../scripts/tests/page_kit.mjs';

export { json };

export { buildDir };
export const render = renderTool('features', 'tests', 'orv_render_project_script');

const FIELDS = { set_workspace_id: 'workspaceId', set_workspace_name: 'workspaceName',
                 set_workspace_origin: 'origin' };

// A page at `url`; `reject` names commands that answer with an error text. `stored` holds the
// workspace fields the writes would have stored (by column name).
export function providerPage({ url, invoke = true, reject = {} }) {
  const stored = {};
  const p = kitPage({ url, html: '<main></main>', invoke: invoke && 'internal', answer: (command, args) => {
    if (reject[command]) throw reject[command];
    if (FIELDS[command]) stored[command.slice(4)] = args[FIELDS[command]];
    return null;
  } });
  return Object.assign(p, { stored, consoleLines: p.console });
}

// Lets the page's promises run until nothing has moved for a while.
export async function settle(p) {
  let seen = -1;
  for (let still = 0; still < 30;) {
    await new Promise((resolve) => setImmediate(resolve));
    const moved = p.calls.length + p.requests.length + p.consoleLines.length;
    still = moved === seen ? still + 1 : 0;
    seen = moved;
  }
}

export const logs = (p) => p.calls.filter((c) => c.command === 'debug_log').map((c) => c.args.message);
export const answers = (p) => p.calls.filter((c) => c.command === 'workspace_assignment_done')
  .map((c) => c.args);
