// The calling protocol of the provider-page scripts, run in a small jsdom page. Every script
// here is rendered by the program's own C++ (orv_render_script), so the tests run the very
// text the native side would put into a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { providerPage, renderTool, settle } from './page_kit.mjs';

const render = renderTool('scripts', 'tests', 'orv_render_script');

// The calling options of the program's provider scripts, as their builders give them (the
// import tests check that each built script carries its own).
const CALLS = {
  providerInit: { rejectionLog: null, debugTag: '[provider-net] ' },
  claudeIndex: { rejectionLog: '[Orvanel] claude index invoke failed', debugTag: '[claude-index] ' },
  chatgptIndex: { rejectionLog: '[Orvanel] provider invoke failed', debugTag: '[provider-index-script] ' },
  chatgptImport: { rejectionLog: '[Orvanel] provider invoke failed', debugTag: '[provider-import-json] ' },
  chatgptSend: { rejectionLog: '[Orvanel] provider invoke failed', debugTag: '' },
  claudeSend: { rejectionLog: '[Orvanel] claude bridge invoke failed', debugTag: '[claude-bridge] ' },
  claudeImport: { rejectionLog: '[Orvanel] claude import invoke failed', debugTag: '[claude-import] ' },
  claudeDrawings: { rejectionLog: '[Orvanel] claude artifact invoke failed', rawFallback: false,
                    debugTag: '[claude-artifacts] ' },
  pendingImportResume: { rejectionLog: '[Orvanel] provider invoke failed', resolveOnce: true,
                         debugTag: '[provider-import-json] ' },
};

// A provider-like page; `setup(window)` installs what the page offers before the script runs.
function page(setup = () => {}) {
  const p = providerPage({ url: 'https://chatgpt.com/c/abc', invoke: false });
  setup(p.w);
  return { window: p.w, errors: p.errors };
}

test('a page with only the internal post path still calls, one way', () => {
  const { window } = page((w) => {
    w.posted = [];
    w.__ORVANEL_INTERNALS__ = { postMessage: (m) => w.posted.push(m) };
  });
  window.eval(render({
    options: CALLS.chatgptImport,
    body: "window.sent = postCommand('finish_provider_thread_import', { service: 'chatgpt', turns: [] });",
  }));
  assert.equal(window.sent, true);
  assert.equal(JSON.stringify(window.posted), JSON.stringify([
    { cmd: 'finish_provider_thread_import', callback: 0, error: 0,
      payload: { service: 'chatgpt', turns: [] }, options: {} },
  ]));
});

test('no calling function answers false; the artifact script never posts raw', () => {
  const none = page();
  none.window.eval(render({ options: CALLS.claudeIndex,
                            body: "window.sent = postCommand('debug_log', { message: 'x' });" }));
  assert.equal(none.window.sent, false);

  const rawOnly = page((w) => {
    w.posted = [];
    w.__ORVANEL_INTERNALS__ = { postMessage: (m) => w.posted.push(m) };
  });
  rawOnly.window.eval(render({ options: CALLS.claudeDrawings,
                               body: "window.sent = postCommand('attach_provider_artifacts', {});" }));
  assert.equal(rawOnly.window.sent, false);
  assert.equal(rawOnly.window.posted.length, 0);

  const throwing = page((w) => {
    w.__ORVANEL_INTERNALS__ = { postMessage: () => { throw new Error('gone'); } };
  });
  throwing.window.eval(render({ options: CALLS.claudeSend,
                                body: "window.sent = postCommand('provider_bridge_status', {});" }));
  assert.equal(throwing.window.sent, false);
});

test('lookup order: public invoke, then internal invoke, then the raw post', async () => {
  const body = "window.sent = postCommand('provider_bridge_status', { status: 'timing' });";
  const both = page((w) => {
    w.calls = [];
    w.__ORVANEL__ = { core: { invoke: async (c, a) => { w.calls.push(['public', c, a.status]); } } };
    w.__ORVANEL_INTERNALS__ = {
      invoke: async (c) => { w.calls.push(['internal', c]); },
      postMessage: (m) => w.calls.push(['raw', m.cmd]),
    };
  });
  both.window.eval(render({ options: CALLS.chatgptSend, body }));
  assert.equal(both.window.sent, true);
  assert.equal(JSON.stringify(both.window.calls), '[["public","provider_bridge_status","timing"]]');

  const internal = page((w) => {
    w.calls = [];
    w.__ORVANEL__ = { core: {} };
    w.__ORVANEL_INTERNALS__ = {
      invoke: async (c) => { w.calls.push(['internal', c]); },
      postMessage: (m) => w.calls.push(['raw', m.cmd]),
    };
  });
  internal.window.eval(render({ options: CALLS.chatgptSend, body }));
  assert.equal(JSON.stringify(internal.window.calls), '[["internal","provider_bridge_status"]]');
});

test('functions are looked up at each call, or once for the pending import resume', () => {
  const body = `
    window.first = postCommand('debug_log', { message: 'a' });
    window.__ORVANEL_INTERNALS__ = { invoke: async () => { window.invoked++; } };
    window.second = postCommand('debug_log', { message: 'b' });`;
  const perCall = page((w) => { w.invoked = 0; });
  perCall.window.eval(render({ options: CALLS.chatgptIndex, body }));
  assert.deepEqual([perCall.window.first, perCall.window.second, perCall.window.invoked],
                   [false, true, 1]);

  const once = page((w) => { w.invoked = 0; });
  once.window.eval(render({ options: CALLS.pendingImportResume, body }));
  assert.deepEqual([once.window.first, once.window.second, once.window.invoked], [false, false, 0]);
});

test('rejections are logged with the script text, or through the debug log', async () => {
  const rejecting = (w) => {
    w.calls = [];
    w.__ORVANEL_INTERNALS__ = {
      invoke: (c, a) => {
        w.calls.push([c, a]);
        return c === 'debug_log' ? Promise.resolve(null) : Promise.reject(new Error('boom'));
      },
    };
  };
  const importer = page(rejecting);
  importer.window.eval(render({ options: CALLS.chatgptImport,
                                body: "window.sent = postCommand('finish_provider_thread_import', {});" }));
  await settle();
  assert.equal(importer.window.sent, true);
  assert.equal(importer.errors.length, 1);
  assert.equal(importer.errors[0][0], '[Orvanel] provider invoke failed');
  assert.equal(importer.errors[0][1].message, 'boom');

  const init = page(rejecting);
  init.window.eval(render({ options: CALLS.providerInit,
                            body: "postCommand('finish_provider_thread_import', {});" }));
  await settle();
  assert.equal(init.errors.length, 0);
  assert.equal(JSON.stringify(init.window.calls[1]), JSON.stringify(
      ['debug_log', { message: '[provider-net] finish_provider_thread_import failed: boom' }]));

  const throwsAtOnce = page((w) => {
    w.__ORVANEL_INTERNALS__ = { invoke: () => { throw new Error('sync'); } };
  });
  throwsAtOnce.window.eval(render({ options: CALLS.claudeImport,
                                    body: "window.sent = postCommand('provider_import_failed', {});" }));
  await settle();
  assert.equal(throwsAtOnce.window.sent, true);
  assert.equal(throwsAtOnce.errors[0][0], '[Orvanel] claude import invoke failed');
});

test('the quiet call and postDebug swallow every failure', async () => {
  const { window, errors } = page((w) => {
    w.__ORVANEL_INTERNALS__ = { invoke: () => Promise.reject(new Error('no')) };
  });
  window.eval(render({ options: CALLS.providerInit,
                       body: "callQuietly('report_provider_auth_surface', {}); postDebug('x'); window.done = true;" }));
  await settle();
  assert.equal(window.done, true);
  assert.equal(errors.length, 0);
});

test('native values survive as literals and never become code, even inside a script element', () => {
  const values = {
    QUOTES: `he said "hi" and 'bye' \\ \``,
    BREAKS: 'line\nbreak\r\n\u2028\u2029end',
    TAGS: '</script><script>window.pwned = 1</script><!--',
    COMMENT: '*/ window.pwned = 2; /*',
    SUBST: '${window.pwned = 3}',
    UNICODE: 'caf\u00e9 \u4e2d\u6587 \u{1F642} \u0000',
    PLACEHOLDER: '__QUOTES__',
    OBJECT: { __proto__: null, 'a"b': ['</script>', 1.5, null, true], nested: { k: 'v' } },
    PROTO: JSON.parse('{"__proto__": {"polluted": true}, "x": 1}'),
  };
  const body = `
    /* the comment mentions __COMMENT__ and must stay a comment */
    // so does this line: __BREAKS__
    const got = { QUOTES: __QUOTES__, BREAKS: __BREAKS__, TAGS: __TAGS__, COMMENT: __COMMENT__,
                  SUBST: __SUBST__, UNICODE: __UNICODE__, PLACEHOLDER: __PLACEHOLDER__,
                  OBJECT: __OBJECT__, PROTO: __PROTO__ };
    const tmpl = \`in a template: \${__SUBST__}\`;
    window.got = {};
    for (const k of Object.keys(got)) window.got[k] = JSON.stringify(got[k]);
    window.protoIsPlain = Object.getPrototypeOf(got.PROTO) === Object.prototype &&
                          got.PROTO.polluted === undefined &&
                          Object.prototype.hasOwnProperty.call(got.PROTO, '__proto__');
    window.tmpl = tmpl;`;
  const script = render({ template: body, values });
  assert.ok(/^[\x20-\x7e\n]*$/.test(script), 'the rendered script is plain ASCII');
  // Its own page: the script must run from a <script> element, as the HTML parser reads it.
  const dom = new JSDOM(`<!doctype html><html><head><script>${script}</script></head></html>`,
                        { runScripts: 'dangerously' });
  const w = dom.window;
  assert.equal(w.pwned, undefined);
  for (const [k, v] of Object.entries(values)) {
    assert.equal(w.got[k], JSON.stringify(v), k);
  }
  assert.equal(w.protoIsPlain, true);
  assert.equal(w.tmpl, 'in a template: ${window.pwned = 3}');
});

// The conversation check, with the page's fetch answering from a list of statuses (or of
// answers: status, body, redirected). A 2xx status alone is the provider's real answer for the
// conversation: its id as `conversation_id`, the mapping beside it.
const PROBED = 'conv/../1 2';
const conversationAnswer = () => ({
  title: 'Trip', create_time: 1767000000.25, update_time: null, current_node: 'n1', conversation_id: PROBED,
  mapping: { n1: { id: 'n1', parent: 'client-created-root', children: [] }, 'client-created-root': { id: 'client-created-root', children: ['n1'] } },
  moderation_results: [],
});
async function probe(statuses, { invoke = true, accessToken } = {}) {
  const fetches = [];
  const waits = [];
  let answered;
  const answer = new Promise((resolve) => { answered = resolve; });
  const { window, errors } = page((w) => {
    w.fetch = async (url, init) => {
      fetches.push({ url, init });
      const s = statuses.shift();
      if (s === 'network') throw new TypeError('Failed to fetch');
      const a = typeof s === 'object' ? s : { status: s, body: s >= 200 && s < 300 ? conversationAnswer() : { detail: 'Not Found' } };
      return {
        ok: a.status >= 200 && a.status < 300, status: a.status, redirected: a.redirected === true,
        json: async () => { if (typeof a.body === 'string') return JSON.parse(a.body); return a.body; },
      };
    };
    w.setTimeout = (fn, ms) => { waits.push(ms); Promise.resolve().then(fn); return 0; };
    if (accessToken !== undefined) w.__orvanel = { getAccessToken: async () => accessToken };
    if (invoke) {
      w.__ORVANEL_INTERNALS__ = {
        invoke: async (command, args) => { answered({ command, args: JSON.parse(JSON.stringify(args)) }); return null; },
      };
    }
  });
  window.eval(render({ probe: { conversationId: PROBED, token: 'check_17"x' } }));
  const result = invoke ? await answer : await settle().then(() => null);
  return { result, fetches, waits, errors };
}

test('the probe reports a conversation gone only after five 404 answers, and not known when mixed', async () => {
  const mixed = await probe([404, 404, 500, 404, 404]);
  assert.deepEqual(mixed.result, { command: 'store_conversation_check_result',
                                   args: { exists: null, token: 'check_17"x' } });
  assert.equal(mixed.fetches.length, 5);
  assert.deepEqual(mixed.waits, [450, 450, 450, 450]);

  const gone = await probe([404, 404, 404, 404, 404]);
  assert.deepEqual(gone.result.args, { exists: false, token: 'check_17"x' });

  const flaky = await probe(['network', 404, 404, 404, 404]);
  assert.equal(flaky.result.args.exists, null);
  // The provider never said so: no answer at all is not known either.
  const down = await probe(['network', 503, 502, 'network', 429]);
  assert.equal(down.result.args.exists, null);
});

// Only the provider's own answer for this conversation says it exists: a page a redirect
// brought, a sign-in or portal page served with 200, another conversation's JSON do not.
test('the probe says exists only on the conversation\'s own JSON', async () => {
  const other = { ...conversationAnswer(), conversation_id: 'someone-else' };
  const noName = { ...conversationAnswer() };
  delete noName.conversation_id;
  const cases = [
    [{ status: 200, body: '<!doctype html><title>Log in</title>' }, null],
    [{ status: 200, body: conversationAnswer(), redirected: true }, null],
    [{ status: 200, body: other }, null],
    [{ status: 200, body: [] }, null],
    [{ status: 200, body: { detail: 'ok' } }, null],
    [{ status: 0, body: '' }, null],  // a redirect the page was not let follow
    [{ status: 200, body: noName }, true],  // an older answer without its name, with its mapping
    [{ status: 200, body: { ...conversationAnswer(), conversation_id: undefined, id: PROBED } }, true],
  ];
  for (const [answer, exists] of cases) {
    const statuses = [answer, answer, answer, answer, answer];
    const { result, fetches } = await probe(statuses);
    assert.equal(result.args.exists, exists, JSON.stringify(answer));
    if (exists === null) assert.equal(fetches.length, 5, JSON.stringify(answer));
  }
  const seen = await probe([{ status: 200, body: conversationAnswer() }]);
  assert.equal(seen.fetches[0].init.redirect, 'manual');

  const found = await probe([503, 200, 404]);
  assert.equal(found.result.args.exists, true);
  assert.equal(found.fetches.length, 2);
  // The id stays one path segment; the request carries the page's credentials and asks for JSON.
  assert.equal(found.fetches[0].url, '/backend-api/conversation/conv%2F..%2F1%202');
  assert.equal(found.fetches[0].init.credentials, 'include');
  assert.equal(found.fetches[0].init.headers.accept, 'application/json');
  assert.equal(found.fetches[0].init.headers.authorization, undefined);
});

test('the probe sends the access token when the page offers one, and nothing without invoke', async () => {
  const withToken = await probe([200], { accessToken: 'tok' });
  assert.equal(withToken.fetches[0].init.headers.authorization, 'Bearer tok');

  const silent = await probe([200], { invoke: false });
  assert.equal(silent.result, null);
  assert.equal(silent.fetches.length, 0);
});

test('a token is answered once; sandbox answers have their fixed shapes', async () => {
  const { window } = page((w) => {
    w.calls = [];
    w.__ORVANEL_INTERNALS__ = { invoke: async (c, a) => { w.calls.push([c, a]); } };
  });
  window.eval(render({
    options: CALLS.chatgptImport,
    tokenChannel: true,
    body: `
      const invoke = resolveInvoke();
      window.outcomes = [];
      (async () => {
        window.outcomes.push(await answerToken(invoke, 'store_sandbox_download_result', __TOKEN__,
                                               { result: sandboxResultExpired(410) }));
        window.outcomes.push(await answerToken(invoke, 'store_sandbox_download_result', __TOKEN__,
                                               { result: sandboxResultHanded() }));
        window.outcomes.push(await answerToken(null, 'store_sandbox_download_result', 'other', {}));
        window.shapes = [sandboxResultData('AAEC'), sandboxResultHanded(), sandboxResultExpired(404),
                         sandboxResultError(new Error('segment 1: 403'))];
        window.limits = [sandboxFitsInline(41943040), sandboxFitsInline(41943041)];
      })();`,
    values: { TOKEN: 'sandbox_5' },
  }));
  await settle();
  assert.deepEqual(Array.from(window.outcomes), [true, false, false]);
  assert.equal(JSON.stringify(window.calls), JSON.stringify([
    ['store_sandbox_download_result', { result: { error: 'expired', status: 410 }, token: 'sandbox_5' }],
  ]));
  assert.equal(JSON.stringify(window.shapes), JSON.stringify([
    { data_b64: 'AAEC' }, { handed: true }, { error: 'expired', status: 404 },
    { error: 'segment 1: 403' },
  ]));
  assert.deepEqual(Array.from(window.limits), [true, false]);
});
