// The rendered-page capture in a jsdom page that renders only the messages near its scroll
// position, with the network, bitmaps, canvases and timers stood in for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { json, providerPage } from '../../scripts/tests/page_kit.mjs';
import { extractText, moduleText, textCutPiece } from './load_script.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE = fs.readFileSync(path.join(here, 'fixtures', 'rendered_conversation.html'), 'utf8');
const OPTIONS = { rejectionLog: '[Orvanel] provider invoke failed', rawFallback: true, resolveOnce: false, debugTag: '[provider-import-json] ' };
const PROTOCOL = fs.readFileSync(path.join(here, '..', '..', 'scripts', 'protocol.js'), 'utf8')
  .replace('__CALL_OPTIONS__', JSON.stringify(OPTIONS)) + '\n' + textCutPiece();
const TOKEN = 'eyJhbGciOi.secret-token';
// The capture with the picture check it opens with in the page.
const CAPTURE = moduleText('picture_bytes.js') + '\n' + moduleText('chatgpt_capture.js');
// The first bytes of a PNG file: what the files' host answers for a picture.
const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52];
const ROW = 400;
// Values from the page's realm, as plain JSON values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));
const VIEW = 800;

// A page whose `main` scrolls and keeps only the articles near the view in the document.
function page(html = PAGE, { routes = {}, bitmap = { width: 2560, height: 1000 } } = {}) {
  // A page of the shared kit; its calls are kept as [command, args], its fetches answered from
  // `routes` by address (the files' host answers an image).
  const calls = [];
  const p = providerPage({
    url: 'https://chatgpt.com/c/68f0-tools', html, invoke: 'public', timers: 'soon',
    answer: (command, args) => { calls.push([command, args]); return null; },
    fetch: ({ url }) => {
      const route = routes[url] || (url.startsWith('https://files.') ? { body: 'png', type: 'image/png' } : null);
      if (!route) return { ok: false, status: 404, json: async () => ({}), blob: async () => new w.Blob([]) };
      return {
        ok: route.status ? route.status < 300 : true,
        status: route.status || 200,
        json: async () => route.json,
        blob: async () => new w.Blob([route.body === 'png' ? new w.Uint8Array(PNG_HEAD) : route.body || ''],
          { type: route.type || 'application/octet-stream' }),
      };
    },
  });
  const { w, doc, requests: fetches, waits: sleeps } = p;
  w.createImageBitmap = bitmap
    ? async () => ({ width: bitmap.width, height: bitmap.height, close() {} })
    : async () => { throw new Error('undecodable'); };
  const drawn = [];
  w.HTMLCanvasElement.prototype.getContext = function () {
    return { drawImage: (_img, x, y, width, height) => drawn.push([width, height]) };
  };
  w.HTMLCanvasElement.prototype.toDataURL = function (type, quality) {
    return `data:${type};base64,${this.width}x${this.height}q${quality}`;
  };

  const main = doc.querySelector('main');
  const thread = doc.getElementById('thread');
  const rows = thread ? Array.from(thread.children) : [];
  let top = Math.max(0, rows.length * ROW - VIEW);
  const render = () => {
    const first = Math.max(0, Math.floor(top / ROW) - 1);
    const last = Math.min(rows.length - 1, Math.floor((top + VIEW) / ROW) + 1);
    thread.replaceChildren(...rows.slice(first, last + 1));
  };
  if (main && thread) {
    Object.defineProperty(main, 'scrollHeight', { get: () => rows.length * ROW });
    Object.defineProperty(main, 'clientHeight', { get: () => VIEW });
    Object.defineProperty(main, 'scrollTop', {
      get: () => top,
      set: (value) => { top = Math.min(Math.max(0, value), Math.max(0, rows.length * ROW - VIEW)); render(); },
    });
    render();
  }
  w.eval(PROTOCOL + '\n' + CAPTURE);
  return { w, doc, calls, fetches, sleeps, drawn, rows, scrollTop: () => top };
}

// The canvas message shows its source in the code view only.
function canvasSource(p, messageId, source) {
  const message = p.rows.map((r) => r.querySelector(`[data-message-id="${messageId}"]`)).find(Boolean);
  const editor = message.querySelector('.cm-editor');
  const clicks = [];
  message.querySelector('[aria-label="Code"]').addEventListener('click', () => {
    clicks.push('code');
    editor.hidden = false;
    editor.querySelector('.cm-content').textContent = source;
  });
  message.querySelector('[aria-label="Preview"]').addEventListener('click', () => {
    clicks.push('preview');
    editor.hidden = true;
  });
  return clicks;
}

test('the scroll walk collects every message once, oldest first, and stops at the top after two idle steps', async () => {
  const p = page();
  const clicks = canvasSource(p, 'a-4', '<!doctype html><html><body><canvas id="harbour"></canvas></body></html>');
  assert.ok(p.doc.querySelectorAll('[data-message-author-role]').length < 9);  // only part is rendered
  p.w.Date.now = () => 1800000000000;
  const turns = await p.w.collectAllDomTurns();
  assert.deepEqual(plain(turns.map((t) => [t.role, t.plainText.split('\n')[0].trim()])), [
    ['user', 'Sketch a harbour at dusk'],
    ['assistant', 'Here is a first sketch of the harbour.'],
    ['user', 'ok'],
    ['assistant', 'Added lanterns and a lighthouse.'],
    ['user', 'ok'],  // the same words again, another message: kept
    ['assistant', 'Plain answer without a markdown wrapper.'],
    ['user', 'Make it an interactive page'],
    ['assistant', 'I built the harbour page as a canvas you can open and edit.'],
  ]);
  assert.equal(p.scrollTop(), 0);
  // 2800 -> 0 in five steps of 656, one idle step at the top; the second idle reading ends it.
  assert.deepEqual(p.sleeps.filter((ms) => ms === 450).length, 6);
  assert.deepEqual(clicks, ['code', 'preview']);
  assert.ok(turns[7].renderedHtml.includes('<div class="ov-canvas-embed"><iframe sandbox="allow-scripts allow-popups"'));
  assert.deepEqual(plain(turns[6].imageUrls), ['https://chatgpt.com/backend-api/estuary/content?id=file-Up1&sig=9']);
  assert.deepEqual(plain(turns.map((t) => t.createdAt)), Array.from({ length: 8 }, (_, i) => 1800000000000 - 100000 + i));
  assert.equal(JSON.stringify(turns).includes('element'), false);
});

test('without message ids, messages of the same role, words and images count as one', async () => {
  const same = '<article><div data-message-author-role="user"><div>continue</div></div></article>';
  const p = page(`<!doctype html><body><main><div id="thread">${same}${same}</div></main></body>`);
  assert.deepEqual(plain((await p.w.collectAllDomTurns()).map((t) => t.plainText)), ['continue']);
});

test('captured HTML: provider controls inert, images at their loaded source, the stored wrapper and style', () => {
  const p = page();
  p.w.document.querySelector('main').scrollTop = 0;
  const assistant = p.doc.querySelector('[data-message-id="a-1"]');
  const html = p.w.cleanMessageHtml(assistant);
  assert.ok(html.startsWith('<style>:host{color:#ececec;font:16px/1.75 -apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}p{margin:0 0 1em}'));
  assert.ok(html.includes('button,[role="button"]{pointer-events:none;opacity:.85}</style><div class="chatgpt-imported-message">'));
  const frag = JSDOM.fragment(html);
  const wrapper = frag.querySelector('div.chatgpt-imported-message');
  assert.equal(wrapper.querySelector('p').textContent, 'Here is a first sketch of the harbour.');
  const button = wrapper.querySelector('button');
  assert.deepEqual([button.getAttribute('data-orvanel-provider-control'), button.getAttribute('tabindex'), button.getAttribute('aria-disabled')], ['true', '-1', 'true']);
  assert.equal(wrapper.querySelector('svg').getAttribute('aria-hidden'), 'true');
  const img = wrapper.querySelector('img');
  assert.equal(img.getAttribute('src'), 'https://files.oaiusercontent.com/file-Harbour1?se=2026&sig=abc');
  assert.deepEqual([img.hasAttribute('srcset'), img.hasAttribute('sizes'), img.hasAttribute('loading')], [false, false, false]);
  // The action bar outside the markdown is not part of an assistant message's capture.
  assert.equal(wrapper.querySelector('[data-testid="copy-turn-action-button"]'), null);
  // Without a markdown descendant the whole message is captured; a user message always is.
  const bare = p.rows.map((r) => r.querySelector('[data-message-id="a-3"]')).find(Boolean);
  assert.ok(p.w.cleanMessageHtml(bare).includes('<p>Plain answer without a markdown wrapper.</p>'));
  // The source document is untouched.
  assert.equal(assistant.querySelector('button').hasAttribute('data-orvanel-provider-control'), false);
  assert.equal(assistant.querySelector('img').hasAttribute('srcset'), true);
});

test('inlining: one budget of 120 per collection, data: images free, results cached for the page', async () => {
  const images = Array.from({ length: 125 }, (_, i) => `<img src="https://files.oaiusercontent.com/file-${i}" srcset="x 2x">`);
  const turnsHtml = [images.slice(0, 60), ['<img src="data:image/gif;base64,R0lGOD">', ...images.slice(60)]]
    .map((imgs, i) => `<article><div data-message-author-role="assistant" data-message-id="m${i}"><div class="markdown"><p>Pictures ${i}</p>${imgs.join('')}</div></div></article>`);
  const html = `<!doctype html><body><main><div id="thread">${turnsHtml.join('')}</div></main></body>`;
  const p = page(html);
  const turns = await p.w.collectAllDomTurns();
  const all = turns.flatMap((t) => Array.from(JSDOM.fragment(t.renderedHtml).querySelectorAll('img')).map((i) => i.getAttribute('src')));
  const remote = all.filter((s) => s.startsWith('https://'));
  assert.equal(all.filter((s) => s === 'data:image/jpeg;base64,1280x500q0.85').length, 120);
  assert.deepEqual(plain(remote), ['https://files.oaiusercontent.com/file-120', 'https://files.oaiusercontent.com/file-121',
    'https://files.oaiusercontent.com/file-122', 'https://files.oaiusercontent.com/file-123', 'https://files.oaiusercontent.com/file-124']);
  assert.ok(all.includes('data:image/gif;base64,R0lGOD'));
  assert.equal(p.fetches.length, 120);
  assert.ok(p.fetches.every((f) => f.init.credentials === 'include'));
  assert.deepEqual(p.drawn[0], [1280, 500]);
  // The page keeps every result: a second capture fetches nothing it already has.
  await p.w.ovInlineImages('<img src="https://files.oaiusercontent.com/file-0">', { n: 1 });
  assert.equal(p.fetches.length, 120);
});

test('only image bytes that decode are a picture; a failure is asked again by the next sync', async () => {
  const signIn = '<!doctype html><html><head><title>Log in</title></head><body><form action="/auth/login"></form></body></html>';
  const routes = {
    'https://files.oaiusercontent.com/portal': { body: signIn, type: 'text/html; charset=utf-8' },
    'https://files.oaiusercontent.com/bare': { body: 'png-bytes' },
    'https://files.oaiusercontent.com/json': { body: '{"detail":"expired"}', type: 'application/json' },
    // A portal that names the picture's type for its own page, and a file of another type.
    'https://files.oaiusercontent.com/dressed': { body: signIn, type: 'image/png' },
    'https://files.oaiusercontent.com/other': { body: 'png', type: 'image/jpeg' },
    '/gone.png': { status: 403 },
  };
  const cases = [
    // [address, decodes, answer]
    ['https://files.oaiusercontent.com/raw', true, 'data:image/jpeg;base64,1280x500q0.85'],
    ['https://files.oaiusercontent.com/portal', true, null],
    ['https://files.oaiusercontent.com/bare', true, null],
    ['https://files.oaiusercontent.com/json', true, null],
    ['https://files.oaiusercontent.com/dressed', true, null],
    ['https://files.oaiusercontent.com/other', true, null],
    ['https://files.oaiusercontent.com/raw', false, null],
    ['/gone.png', true, null],
  ];
  for (const [address, decodes, answer] of cases) {
    const p = page(undefined, { routes, bitmap: decodes ? { width: 2560, height: 1000 } : null });
    assert.equal(await p.w.ovImgToDataUrl(address), answer, `${address} decodes=${decodes}`);
    assert.equal(await p.w.ovImgToDataUrl(address), answer);
    // A picture is fetched once for the page; a failure again, as the next sync would.
    assert.equal(p.fetches.filter((f) => f.url === address).length, answer ? 1 : 2, address);
    assert.ok(!p.w.__ovImgCache.get(address) === !answer);
  }
});

test('picture downloads: a few at once, one that never answers counts as not fetched within its bound', async () => {
  let running = 0;
  let most = 0;
  const ids = Array.from({ length: 10 }, (_, i) => `file-p${i}`);
  const p = providerPage({
    url: 'https://chatgpt.com/c/680a-cats', invoke: 'public', timers: 'soon',
    fetch: async ({ url }) => {
      if (url === '/api/auth/session') return json({ accessToken: TOKEN });
      const m = /\/backend-api\/files\/(file-p\d)\/download$/.exec(url);
      if (m) {
        running += 1;
        most = Math.max(most, running);
        for (let i = 0; i < 5; i += 1) await null;
        running -= 1;
        return json({ status: 'success', download_url: `https://files.oaiusercontent.com/${m[1]}` });
      }
      // The seventh picture's bytes never come.
      if (url.endsWith('/file-p6')) return new Promise(() => {});
      if (url.startsWith('https://files.')) return new Response(new Uint8Array(PNG_HEAD), { headers: { 'content-type': 'image/png' } });
      return null;
    },
  });
  p.w.createImageBitmap = async () => ({ width: 10, height: 10, close() {} });
  p.w.HTMLCanvasElement.prototype.getContext = () => ({ drawImage() {} });
  p.w.HTMLCanvasElement.prototype.toDataURL = () => 'data:image/jpeg;base64,cGljdHVyZQ==';
  p.w.eval(PROTOCOL + '\n' + CAPTURE);
  const turns = [
    { role: 'assistant', plainText: '', imageUrls: [], assetPointers: ids.slice(0, 5), sourceNodeId: 'm-1' },
    { role: 'assistant', plainText: 'More', imageUrls: [], assetPointers: ids.slice(5), sourceNodeId: 'm-2' },
  ];
  const count = await p.w.resolveImagesForTurns(turns, '680a-cats');
  // The turn that misses one keeps its stored picture for it: the count names its node.
  assert.deepEqual(plain(count), { asked: 10, missing: 1, byNode: { 'm-2': 1 } });
  assert.ok(most > 1 && most <= 4, `downloads at once: ${most}`);
  assert.equal(turns[0].imageUrls.length, 1);  // five equal stand-in pictures, kept once
  assert.equal(turns[1].imageUrls.length, 1);
  assert.ok(p.waits.includes(20000), 'each download waits within its bound');
});

test('file ids: every one resolved, each once, encoded paths, the download form for newer pointers, the token kept in the page', async () => {
  const routes = {
    '/api/auth/session': { json: { user: { id: 'u' }, accessToken: TOKEN } },
    '/backend-api/files/file-A/download': { json: { status: 'success', download_url: 'https://files.oaiusercontent.com/A' } },
    '/backend-api/files/download/file_S?conversation_id=680a-cats': { json: { status: 'success', download_url: 'https://files.oaiusercontent.com/S', file_name: 's.png' } },
    '/backend-api/files/a%2F..%2Fb%3Fx%3D1/download': { json: { download_url: 'https://files.oaiusercontent.com/odd' } },
  };
  const p = page(undefined, { routes });
  p.w.__ovAssetCache = new p.w.Map([['file-cached', 'data:image/jpeg;base64,cached'], ['file-bad', null]]);
  const turns = [
    { role: 'user', plainText: 'photo', imageUrls: [], assetPointers: ['file-A', 'file-cached', 'file-bad'] },
    { role: 'assistant', plainText: '', imageUrls: [], assetPointers: ['file_S', 'a/../b?x=1'] },
    { role: 'assistant', plainText: 'many', imageUrls: [], assetPointers: Array.from({ length: 75 }, (_, i) => `file-n${i}`).concat(['file-cached']) },
  ];
  const count = await p.w.resolveImagesForTurns(turns, '680a-cats');
  assert.deepEqual(plain(turns[0].imageUrls), ['data:image/jpeg;base64,1280x500q0.85', 'data:image/jpeg;base64,cached']);
  // The stand-in draws every file alike: two equal pictures are kept once.
  assert.deepEqual(plain(turns[1].imageUrls), ['data:image/jpeg;base64,1280x500q0.85']);
  // Its 75 new ids all failed; the 81st id of the call (cached) is still taken.
  assert.deepEqual(plain(turns[2].imageUrls), ['data:image/jpeg;base64,cached']);
  assert.deepEqual(plain(count), { asked: 81, missing: 76, byNode: {} });
  const asked = p.fetches.map((f) => f.url);
  assert.ok(asked.includes('/backend-api/files/file_S/download'));  // the usual form first
  assert.ok(asked.includes('/backend-api/files/file-bad/download'));  // failed before: asked again
  assert.ok(asked.includes('/backend-api/files/file-n74/download'));
  assert.ok(asked.includes('/backend-api/files/download/file-n74?conversation_id=680a-cats'));
  const fileRequests = p.fetches.filter((f) => f.url.startsWith('/backend-api/files/'));
  assert.ok(fileRequests.every((f) => f.init.headers.authorization === `Bearer ${TOKEN}` && f.init.headers.accept === 'application/json'));
  assert.ok(!p.fetches.some((f) => f.url.includes('/../')));
  assert.equal(p.w.__ovAssetCache.has('file-n0'), false);
  assert.ok(!JSON.stringify(p.calls).includes(TOKEN));
});

test('access token: the session\'s own field, else empty text on any failure', async () => {
  const cases = [
    [{ '/api/auth/session': { json: { accessToken: 'a1' } } }, 'a1'],
    [{ '/api/auth/session': { json: { access_token: 'b2' } } }, 'b2'],
    [{ '/api/auth/session': { json: {} } }, ''],
    [{ '/api/auth/session': { status: 401, json: { accessToken: 'x' } } }, ''],
    [{}, ''],
  ];
  for (const [routes, expected] of cases) {
    const p = page(undefined, { routes });
    assert.equal(await p.w.getAccessToken(), expected);
  }
  const broken = page();
  broken.w.fetch = async () => { throw new Error('offline'); };
  assert.equal(await broken.w.getAccessToken(), '');
});

test('canvas search: a source of 41 characters is kept and posted, one of 40 is not; each message is opened once per page', async () => {
  const longer = '<html><body>' + 'x'.repeat(41 - '<html><body>'.length) ;
  assert.equal(longer.length, 41);
  const p = page();
  const clicks = canvasSource(p, 'a-4', longer);
  const turns = [
    { role: 'assistant', plainText: 'Short', renderedHtml: 'old' },
    { role: 'assistant', plainText: 'I built the harbour page   as a canvas you can open and edit.', renderedHtml: 'old' },
  ];
  await p.w.enrichCanvasesForTurns(turns, 'chatgpt', '68f0-tools');
  assert.deepEqual(clicks, ['code', 'preview']);
  assert.ok(turns[1].renderedHtml.startsWith('<style>'));
  assert.ok(turns[1].renderedHtml.endsWith('</iframe></div>'));
  assert.equal(turns[0].renderedHtml, 'old');
  const attach = plain(p.calls.filter(([c]) => c === 'attach_provider_artifacts'));
  assert.deepEqual(attach, [['attach_provider_artifacts', { service: 'chatgpt', remoteThreadId: '68f0-tools', artifacts: [
    { textPrefix: 'I built the harbour page as a canvas you can open and edit.', source: longer, artifactType: 'html', messageId: 'a-4' },
  ] }]]);
  const lines = plain(p.calls).filter(([c]) => c === 'debug_log').map(([, a]) => a.message);
  assert.deepEqual(lines, ['[canvas-enrich] found=1 extracted=1 matched=1 artifacts=1']);
  assert.equal(p.scrollTop(), 0);

  await p.w.enrichCanvasesForTurns(turns, 'chatgpt', '68f0-tools');  // cached: not toggled again
  assert.deepEqual(clicks, ['code', 'preview']);

  const q = page();
  const qClicks = canvasSource(q, 'a-4', longer.slice(0, 40));
  await q.w.enrichCanvasesForTurns([], 'chatgpt', '68f0-tools');
  assert.deepEqual(qClicks, ['code', 'preview']);
  assert.ok(!q.calls.some(([c]) => c === 'attach_provider_artifacts'));
  assert.equal(q.w.__ovCanvasSrcCache.get('a-4'), null);
  assert.deepEqual(plain(q.calls).map(([, a]) => a.message), ['[canvas-enrich] found=1 extracted=0 matched=0 artifacts=0']);
});

test('no canvas on the page: the search scrolls to the top, posts nothing and reports zeros', async () => {
  const html = PAGE.replace(/<div class="canvas-block">[\s\S]*?<\/iframe>/, '<div>').replace(/<div class="cm-editor"[^>]*><div class="cm-content"><\/div><\/div>/, '');
  const p = page(html);
  await p.w.enrichCanvasesForTurns([], 'chatgpt', 'c');
  assert.equal(p.scrollTop(), 0);
  assert.deepEqual(plain(p.calls), [['debug_log', { message: '[canvas-enrich] found=0 extracted=0 matched=0 artifacts=0' }]]);
  assert.ok(p.sleeps.every((ms) => ms === 400));
});

test('the canvas frame never shares the page\'s origin and its source cannot leave the srcdoc', () => {
  const p = page();
  const source = '<p title="a&quot;b">"quoted"</p></iframe><script>parent.document.cookie</script>' + 'x'.repeat(40);
  const frag = JSDOM.fragment(p.w.ovCanvasFrame(source));
  assert.equal(frag.children.length, 1);
  const holder = frag.firstElementChild;
  assert.equal(holder.className, 'ov-canvas-embed');
  assert.equal(holder.children.length, 1);
  const frame = holder.firstElementChild;
  assert.equal(frame.getAttribute('sandbox'), 'allow-scripts allow-popups');
  assert.equal(frame.getAttribute('srcdoc'), source);
  assert.equal(frame.getAttribute('style'), 'width:100%;height:460px;border:1px solid #2c3a32;border-radius:12px;background:#fff;margin-top:12px;');
  assert.equal(frag.querySelector('script'), null);
});

test('the visible tail: waits for two messages, at most 16 looks', async () => {
  const empty = page('<!doctype html><body><main><div id="thread"></div></main></body>');
  assert.deepEqual(plain(await empty.w.waitForVisibleTail()), []);
  assert.deepEqual(empty.sleeps, Array(16).fill(500));
  assert.deepEqual(plain(empty.w.__orvanelVisibleTailTexts), []);

  const p = page();
  const tail = await p.w.waitForVisibleTail();
  assert.deepEqual(plain(tail), [
    { role: 'user', plainText: 'Make it an interactive page' },
    { role: 'assistant', plainText: 'I built the harbour page as a canvas you can open and edit.' },
  ]);
  assert.equal(tail[1].plainText, 'I built the harbour page as a canvas you can open and edit.');
  assert.equal(p.sleeps.length, 0);
});

test('the modules go together into one page script', () => {
  const body = '(function () {\n' + PROTOCOL + extractText() + CAPTURE +
    '\nreturn [typeof extractTurns, typeof collectAllDomTurns, typeof resolveImagesForTurns];\n})()';
  // A bare realm, not a provider page: only what the modules leave in its global scope counts.
  const dom = new JSDOM('<!doctype html><body></body>', { runScripts: 'outside-only' });
  assert.deepEqual(Array.from(dom.window.eval(body)), ['function', 'function', 'function']);
  assert.equal(dom.window.extractTurns, undefined);
});
