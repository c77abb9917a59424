// The sandbox download script in a jsdom page on the ChatGPT origin, against a fixture of the
// web app's session, conversation and interpreter-download endpoints and of the file host
// behind the download address. The script is built by the program's own C++
// (orv_render_sandbox_script), so the tests run the text the page gets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { json } from './project_page.mjs';
import { providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

const renderScript = renderTool('features', 'tests', 'orv_render_sandbox_script');
const CONV = '6777f0d2-5b1c-800a-9c4e-3b1f5a2d7e90';
const OLD = '67700000-0000-800a-9c4e-000000000001';
const TOKEN = 'sbx_1765843200123_0123456789abcdef0123456789abcdef';
const ACCESS = 'eyJhbGciOiJSUzI1NiJ9.secret-session-token';
const FILE_URL = 'https://files.oaiusercontent.com/file-7Qx?se=2026&sig=abc%2F';
const LIMIT = 41943040;

function render(ids, sandboxPath, messageId) {
  return renderScript({ token: TOKEN, ids, sandboxPath, messageId });
}

// A conversation as the web app answers it: the root without a message, a tool message whose
// id differs from its node key, and a reply linking the file.
function conversation(link, label = 'report.csv') {
  return {
    title: 'Charts', conversation_id: CONV, current_node: 'n3', create_time: 1761040000.5,
    mapping: {
      n3: { id: 'n3', parent: 'n2', children: [], message: {
        id: 'msg-reply', author: { role: 'assistant' }, create_time: null, recipient: 'all',
        content: { content_type: 'text', parts: ['Here it is: [' + label + '](' + link + ')'] },
        metadata: { aggregate_result: { messages: [] } } } },
      'client-created-root': { id: 'client-created-root', children: ['n1'] },
      n2: { id: 'n2', parent: 'n1', children: ['n3'], message: {
        id: 'msg-tool', author: { role: 'tool', name: 'python' }, recipient: 'all',
        content: { content_type: 'execution_output', text: 'saved' } } },
      n1: { id: 'n1', parent: 'client-created-root', children: ['n2'], message: null },
    },
  };
}

// The page with its endpoints. `routes` answers by path (without the query): a function of the
// request, or a Response. Unknown paths answer 404.
function page({ routes = {}, invoke = true, session = { accessToken: ACCESS }, reject = () => false,
                file = () => new Response('a,b\n1,2\n', { status: 200 }) } = {}) {
  // `answered(n)`: a promise kept once n answers were sent; `done` is the first.
  const waiting = [];
  const count = () => p.calls.filter((c) => c.command === 'store_sandbox_download_result').length;
  const finish = () => {
    for (const wait of waiting.splice(0)) {
      if (count() >= wait.n) wait.resolve();
      else waiting.push(wait);
    }
  };
  const p = providerPage({
    url: 'https://chatgpt.com/c/' + CONV, html: '<main></main>', invoke: invoke && 'internal',
    answer: (command, args) => {
      if (reject(command, args)) throw new Error('page call too large');
      if (command === 'store_sandbox_download_result') {
        p.clicksAtAnswer.push(p.handed.length);
        finish();
      }
      return null;
    },
    fetch: ({ address, headers }) => {
      if (address.origin !== p.w.location.origin) return file(address);
      if (address.pathname === '/api/auth/session') return json(session);
      const route = routes[address.pathname];
      if (typeof route === 'function') return route(address, headers);
      if (route) return route.clone();
      return json({ detail: 'Not Found' }, 404);
    },
  });
  p.handed = [];
  p.clicksAtAnswer = [];
  p.answered = (n) => new Promise((resolve) => {
    waiting.push({ n, resolve });
    finish();
  });
  p.done = p.answered(1);
  p.w.btoa = globalThis.btoa;
  p.w.HTMLAnchorElement.prototype.click = function () {
    p.handed.push({ href: this.href, download: this.getAttribute('download') });
  };
  return p;
}

const answers = (p) => p.calls.filter((c) => c.command === 'store_sandbox_download_result');
const downloadPath = (id) => '/backend-api/conversation/' + id + '/interpreter/download';

// The promise, or after a deadline that only a broken script reaches, nothing.
const within = (promise) => Promise.race([promise, new Promise((resolve) => setTimeout(resolve, 5000))]);

// What the script does once the answer it awaited has come.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

async function run(p, ids, sandboxPath, messageId) {
  p.w.eval(render(ids, sandboxPath, messageId));
  await within(p.done);
  return answers(p).map((c) => c.args);
}

test('the archived message id fetches the file directly, with the token only on ChatGPT', async () => {
  const p = page({ routes: { [downloadPath(CONV)]: json({ status: 'success', download_url: FILE_URL }) } });
  const got = await run(p, [CONV, OLD], '/mnt/data/report.csv', 'msg-reply');
  assert.deepEqual(got, [{ token: TOKEN, result: { data_b64: Buffer.from('a,b\n1,2\n').toString('base64') } }]);
  const direct = p.requests.find((r) => r.address.pathname === downloadPath(CONV));
  assert.deepEqual(Object.fromEntries(direct.address.searchParams), { message_id: 'msg-reply', sandbox_path: '/mnt/data/report.csv' });
  assert.equal(direct.headers.authorization, 'Bearer ' + ACCESS);
  assert.equal(direct.init.credentials, 'include');
  const fileRequest = p.requests.find((r) => r.url === FILE_URL);
  assert.deepEqual(fileRequest.headers, {});
  assert.equal(p.requests.some((r) => r.address.pathname === '/backend-api/conversation/' + CONV), false);
});

test('a 404 on the direct try is only noted; the scan finds the message and its path', async () => {
  const asked = [];
  const p = page({ routes: {
    ['/backend-api/conversation/' + CONV]: json(conversation('sandbox:/mnt/data/out/report.csv')),
    [downloadPath(CONV)]: (address) => {
      asked.push(JSON.parse(JSON.stringify(Object.fromEntries(address.searchParams))));
      return asked.length === 1 ? json({ detail: 'Not Found' }, 404)
        : json({ download_url: FILE_URL });
    },
  } });
  const got = await run(p, [CONV], '/mnt/data/report.csv', 'msg-stale');
  assert.deepEqual(asked, [
    { message_id: 'msg-stale', sandbox_path: '/mnt/data/report.csv' },
    { message_id: 'msg-reply', sandbox_path: '/mnt/data/out/report.csv' },
  ]);
  assert.ok(got[0].result.data_b64);
});

test('a regenerated link is asked for first, in the provider\'s order of the mapping', async () => {
  // The old reply's node key sorts after the new one's: only the provider's order tells them.
  const linking = (id, link, createTime) => ({ id, author: { role: 'assistant' }, create_time: createTime,
    content: { content_type: 'text', parts: ['[report.csv](' + link + ')'] } });
  for (const times of [[null, null], [1761040000.5, 1761040900.25]]) {
    const data = { title: 'Charts', conversation_id: CONV, current_node: 'a-new', mapping: {
      'z-old': { id: 'z-old', parent: null, children: ['a-new'],
        message: linking('msg-old', 'sandbox:/mnt/data/old/report.csv', times[0]) },
      'a-new': { id: 'a-new', parent: 'z-old', children: [],
        message: linking('msg-new', 'sandbox:/mnt/data/new/report.csv', times[1]) },
    } };
    const asked = [];
    const p = page({ routes: {
      ['/backend-api/conversation/' + CONV]: json(data),
      [downloadPath(CONV)]: (address) => {
        const query = Object.fromEntries(address.searchParams);
        asked.push(query.message_id);
        return query.message_id === 'msg-new' ? json({ download_url: FILE_URL })
          : json({ detail: 'Not Found' }, 404);
      },
    } });
    const got = await run(p, [CONV], '/mnt/data/report.csv', '');
    assert.deepEqual(asked, ['msg-new'], JSON.stringify(times));
    assert.ok(got[0].result.data_b64);
  }
});

test('an older link is asked for when the newest is gone; all gone is the expiry', async () => {
  const linking = (id, dir) => ({ id, author: { role: 'assistant' }, create_time: null,
    content: { content_type: 'text', parts: ['[report.csv](sandbox:/mnt/data/' + dir + '/report.csv)'] } });
  const data = { mapping: {
    n1: { id: 'n1', message: linking('msg-1', 'a') },
    n2: { id: 'n2', message: linking('msg-2', 'b') },
  } };
  for (const alive of ['msg-1', '']) {
    const asked = [];
    const p = page({ routes: {
      ['/backend-api/conversation/' + CONV]: json(data),
      [downloadPath(CONV)]: (address) => {
        const id = address.searchParams.get('message_id');
        asked.push(id);
        return id === alive ? json({ download_url: FILE_URL }) : json({ detail: 'gone' }, 410);
      },
    } });
    const got = await run(p, [CONV, OLD], '/mnt/data/report.csv', '');
    assert.deepEqual(asked, ['msg-2', 'msg-1']);
    if (alive) assert.ok(got[0].result.data_b64);
    else assert.deepEqual(got, [{ token: TOKEN, result: { error: 'expired', status: 410 } }]);
  }
});

test('a 404 or 410 after a scan is the expiry answer and later ids are not tried', async () => {
  for (const status of [404, 410]) {
    const p = page({ routes: {
      ['/backend-api/conversation/' + CONV]: json(conversation('sandbox:/mnt/data/report.csv')),
      [downloadPath(CONV)]: json({ detail: 'gone' }, status),
    } });
    const got = await run(p, [CONV, OLD], '/mnt/data/report.csv', '');
    assert.deepEqual(got, [{ token: TOKEN, result: { error: 'expired', status } }]);
    assert.equal(p.requests.some((r) => r.address.pathname.includes(OLD)), false);
  }
});

test('when every id fails the answer says what was searched, without a token', async () => {
  let tries = 0;
  const p = page({ session: {}, routes: {
    ['/backend-api/conversation/' + CONV]: () => { tries++; return json({ detail: 'err' }, 500); },
    ['/backend-api/conversation/' + OLD]: json(conversation('https://example.com/other.csv', 'the chart')),
  } });
  const got = await run(p, [CONV, OLD], 'report.csv', 'msg-reply');
  assert.equal(tries, 3);
  assert.deepEqual(got, [{ token: TOKEN, result: {
    error: 'searched 2 segment(s) from chatgpt.com (auth token: MISSING): HTTP 500; no reference' } }]);
  // A path without "/" gets no direct try.
  assert.equal(p.requests.some((r) => r.address.pathname.endsWith('/interpreter/download')), false);
});

test('a refused file request is a failure, a blocked one goes to the browser', async () => {
  const routes = { [downloadPath(CONV)]: json({ download_url: FILE_URL }) };
  const refused = page({ routes, file: () => new Response('denied', { status: 403 }) });
  assert.deepEqual(await run(refused, [CONV], '/mnt/data/report.csv', 'msg-reply'),
                   [{ token: TOKEN, result: { error: 'file request answered HTTP 403' } }]);
  assert.deepEqual(refused.handed, []);

  const blocked = page({ routes, file: () => { throw new TypeError('Load failed'); } });
  assert.deepEqual(await run(blocked, [CONV], '/mnt/data/report.csv', 'msg-reply'),
                   [{ token: TOKEN, result: { handed: true, url: FILE_URL } }]);
  // The click follows the answer: it comes once the answer's call has settled.
  await settled();
  assert.deepEqual(JSON.parse(JSON.stringify(blocked.handed)), [{ href: FILE_URL, download: '' }]);
  // The address is told before the click: the download that follows is known as the request's.
  assert.deepEqual(blocked.clicksAtAnswer, [0]);
  assert.equal(blocked.w.document.querySelectorAll('a').length, 0);
});

test('40 MiB travels inline, one byte more goes to the browser', async () => {
  const routes = { [downloadPath(CONV)]: json({ download_url: FILE_URL }) };
  const exact = page({ routes, file: () => new Response(new Uint8Array(LIMIT).fill(255)) });
  const [inline] = await run(exact, [CONV], '/mnt/data/big.bin', 'm');
  assert.equal(inline.result.data_b64.length, Math.ceil(LIMIT / 3) * 4);
  assert.equal(Buffer.from(inline.result.data_b64, 'base64').length, LIMIT);

  const over = page({ routes, file: () => new Response(new Uint8Array(LIMIT + 1)) });
  assert.deepEqual(await run(over, [CONV], '/mnt/data/big.bin', 'm'),
                   [{ token: TOKEN, result: { handed: true, url: FILE_URL } }]);
});

test('an inline answer the bridge refuses is followed by the hand-over', async () => {
  const p = page({
    routes: { [downloadPath(CONV)]: json({ download_url: FILE_URL }) },
    reject: (command, args) => 'data_b64' in args.result,
  });
  p.w.eval(render([CONV], '/mnt/data/report.csv', 'msg-reply'));
  await within(p.answered(2));
  assert.deepEqual(answers(p).map((c) => Object.keys(c.args.result)), [['data_b64'], ['handed', 'url']]);
  await settled();
  assert.equal(p.handed.length, 1);
});

test('without an invoke function the script asks nothing', async () => {
  const p = page({ invoke: false });
  // The script ends where it finds no invoke function: what runs after it in the page shows it
  // returned, and nothing of it is left waiting.
  p.w.eval(render([CONV], '/mnt/data/report.csv', 'msg-reply') + '\nwindow.__after = true;');
  assert.equal(p.w.__after, true);
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(p.requests, []);
});
