// One sync in a jsdom ChatGPT page with every script the program puts there: the window's
// document-start capture, the reader evaluated after each load, and the delayed kick of a
// forced import. Whatever road reads the conversation, it is read by one reader, with its
// pictures, and one sync posts one import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderTool } from '../../scripts/tests/page_kit.mjs';
import { fixture } from './load_script.mjs';
import { commands, json, providerPage, render, runTimersUntil, settle } from './import_page.mjs';

const renderInit = renderTool('windows', 'tests', 'orv_render_chatgpt_init');
const KEY = '__orvanelPendingImport';
const T = 1765843200000;
const CATS = fixture('generated_images.json');
const ID = CATS.conversation_id;
const PATH = '/backend-api/conversation/' + ID;
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// The service: the session, the conversation, the newer pointers' download answer and the
// picture bytes on the files host.
function routes(p) {
  return (request) => {
    const url = new URL(request.url, 'https://chatgpt.com');
    if (url.pathname === '/api/auth/session') return json({ user: { id: 'user-1' }, accessToken: 'eyJ.tok' });
    if (url.pathname === PATH) return json(p.grown || CATS);
    if (url.pathname.startsWith('/backend-api/files/download/file_')) {
      return json({ status: 'success', download_url: 'https://files.oaiusercontent.com/' + url.pathname.split('/').pop(),
                    file_name: 'cat.png', file_size_bytes: 70 });
    }
    if (url.hostname === 'files.oaiusercontent.com') {
      return { ok: true, status: 200,
               blob: async () => new p.w.Blob([new p.w.Uint8Array(PNG_SIGNATURE), 'IHDR'], { type: 'image/png' }) };
    }
    return null;
  };
}

// `leaving`: the page has been asked to reload, and its requests fail, as the engine's do
// while a document is being replaced.
function page(storage = {}, html = undefined, timers = 'soon') {
  let p = null;
  p = providerPage({ url: `https://chatgpt.com/c/${ID}`, now: T, html, storage, timers,
                     routes: (r) => (p.leaving ? 'network' : routes(p)(r)) });
  // The engine decodes what is a picture; jsdom draws nothing, so the bytes themselves are kept.
  p.w.createImageBitmap = async (blob) => {
    const head = new Uint8Array(await blob.arrayBuffer()).slice(0, 8);
    if (head.some((b, i) => b !== PNG_SIGNATURE[i])) throw new Error('The source image could not be decoded.');
    return { width: 1024, height: 1024, close() {} };
  };
  p.w.eval(renderInit());
  return p;
}

const posts = (p) => commands(p, 'finish_provider_thread_import').map((c) => c.args);
const record = () => JSON.stringify({ service: 'chatgpt', remoteThreadId: ID, forceReload: true, requestedAt: T - 2000 });
const afterLoad = (p) => p.w.eval(render({ script: 'pending_import_resume' }));
const kick = (p, forceReload) =>
  p.w.eval(render({ script: 'chatgpt_import', service: 'chatgpt', remoteThreadId: ID, forceReload }));

function assertWholeConversation(post) {
  assert.deepEqual(post.turns.map((t) => [t.role, t.plainText, t.sourceNodeId]), [
    ['user', 'Draw an orange cat on a windowsill', 'g-u1'], ['assistant', '', 'g-t1'],
    ['user', 'Now make it a black cat, and tell me its name', 'g-u2'], ['assistant', 'Meet Midnight.', 'g-a2b']]);
  assert.deepEqual(post.turns.map((t) => t.imageUrls.length), [0, 1, 0, 1]);
  assert.ok(post.turns[1].imageUrls[0].startsWith('data:image/png;base64,'));
}

test('a forced sync: the page loads the conversation, the resume and the kick run, one import is posted', async () => {
  // The kick before the resume's start and after it: either way one of them imports.
  for (const kickFirst of [false, true]) {
    const p = page({ [KEY]: record() });
    await p.w.fetch(PATH, { credentials: 'include' });  // the page's own load of it
    await settle(p);
    if (kickFirst) kick(p, true);
    afterLoad(p);
    if (!kickFirst) kick(p, true);
    await settle(p);
    const sent = posts(p);
    assert.equal(sent.length, 1, `kick first ${kickFirst}: ${JSON.stringify(sent.map((s) => s.silent))}`);
    assert.ok(!('silent' in sent[0]));
    assert.equal(sent[0].forceReload, true);
    assertWholeConversation(sent[0]);
    assert.equal(p.w.sessionStorage.getItem(KEY), null);
    assert.equal(commands(p, 'provider_import_failed').length, 0);
  }
});

test('a forced sync that posts the page\'s fresh capture: that capture\'s silent import stands down, a newer one goes', async () => {
  // The page's own load of the conversation ends just before the resume's wait does, so the
  // capture's debounce is still running when the resume posts that very copy.
  const shown = '<main>' + [['user', 'Now make it a black cat, and tell me its name'], ['assistant', 'Meet Midnight.']]
    .map(([role, text], i) => `<div data-message-author-role="${role}" data-message-id="m${i}">${text}</div>`)
    .join('') + '</main>';
  for (const newer of [false, true]) {
    const p = page({ [KEY]: record() }, shown, 'clock');
    afterLoad(p);
    const resumeAt = Math.max(...p.timers.map((t) => t.at));
    p.clock.now = resumeAt - 100;
    await p.w.fetch(PATH, { credentials: 'include' });
    await settle(p);
    await runTimersUntil(p, resumeAt);
    assert.equal(posts(p).length, 1, `newer ${newer}: the resume posted`);
    if (newer) {
      // The page then loads the conversation grown by a message: that copy is imported silently.
      p.grown = structuredClone(CATS);
      p.grown.mapping[CATS.current_node].children = ['g-u3'];
      p.grown.mapping['g-u3'] = { id: 'g-u3', parent: CATS.current_node, children: [],
        message: { ...structuredClone(CATS.mapping['g-u2'].message), id: 'g-u3', create_time: 1745000300.001,
                   content: { content_type: 'text', parts: ['And a dog?'] } } };
      p.grown.current_node = 'g-u3';
      await p.w.fetch(PATH, { credentials: 'include' });
      await settle(p);
    }
    await runTimersUntil(p, resumeAt + 60000);
    const sent = posts(p);
    assert.deepEqual(sent.map((s) => s.silent === true), newer ? [false, true] : [false], `newer ${newer}`);
    if (newer) assert.equal(sent[1].turns.at(-1).plainText, 'And a dog?');
  }
});

test('an asked import posts once: its own request to the endpoint is not imported again', async () => {
  const p = page();
  afterLoad(p);
  kick(p, false);
  await settle(p);
  assert.equal(posts(p).length, 1);
  assert.ok(!('silent' in posts(p)[0]));
  assertWholeConversation(posts(p)[0]);
  assert.ok(p.w.__orvanelCapturedConversations[ID], 'the capture still keeps it');
});

test('the silent import of a new capture reads it like an asked import, pictures and all', async () => {
  // The page loads the conversation before the reader is in the page, and again after.
  for (const early of [true, false]) {
    const p = page();
    if (!early) afterLoad(p);
    await p.w.fetch(PATH, { credentials: 'include' });
    await settle(p);
    if (early) afterLoad(p);
    await settle(p);
    const sent = posts(p);
    assert.equal(sent.length, 1, `early ${early}`);
    assert.equal(sent[0].silent, true);
    assertWholeConversation(sent[0]);
  }
});

test('a forced sync whose kick comes before the reload: the page that loads imports it, once', async () => {
  // The user opened the conversation in the provider window; the sync's reload is slow, so the
  // delayed kick comes to the page that is being replaced.
  const html = '<main>' + [['user', 'Draw an orange cat on a windowsill'], ['assistant', 'Meet Midnight.']]
    .map(([role, text], i) => `<div data-message-author-role="${role}" data-message-id="m${i}">${text}</div>`)
    .join('') + '</main>';
  const old = page({}, html);
  old.w.eval(render({ script: 'pending_snippet', service: 'chatgpt', remoteThreadId: ID }));
  old.leaving = true;
  kick(old, true);
  await settle(old);
  assert.deepEqual(old.calls.filter((c) => c.command !== 'debug_log'), [], 'the page going away reported');
  const stored = old.w.sessionStorage.getItem(KEY);
  assert.ok(stored, 'the record stays for the page that loads');
  const fresh = page({ [KEY]: stored });
  afterLoad(fresh);
  await settle(fresh);
  assert.equal(posts(fresh).length, 1);
  assertWholeConversation(posts(fresh)[0]);
  assert.equal(commands(fresh, 'provider_import_failed').length, 0);
});
