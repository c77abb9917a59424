// The ChatGPT send script in a jsdom page that imitates what it relies on of the ChatGPT web
// app: a ProseMirror-like composer (or the older text area) in a composer form, the send and
// stop buttons, `[data-message-author-role]` messages with a `.markdown` answer root, and the
// page's own send request, answered with "data:" lines in both shapes the service has used.
// The script is built by the program's own C++ (orv_render_chatgpt_bridge). Clock and timers
// are the test's: time moves only when the test lets the next timer fire.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

const renderScript = renderTool('bridge', 'orv_render_chatgpt_bridge');

const START = 1765843200000;
const CONV = '6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6';
const ATTEMPT = 'bridge_attempt_1765843200000_k3x9qz';
const NO_REPLY = 'ChatGPT has not produced a reply yet. Orvanel kept the local message ready to retry.';

function render(payload) {
  const request = Object.assign({
    threadId: 'thread_1', service: 'chatgpt', message: 'Plan three days in Rome',
    attemptId: ATTEMPT, attachmentCount: 0,
    targetRemoteThreadId: CONV, startNewChat: false,
  }, payload);
  return renderScript(request);
}

// ---- The service's answers -------------------------------------------------------------------

const sse = (...events) => events.map((e) => {
  if (typeof e === 'string') return e + '\n\n';
  return `data: ${JSON.stringify(e)}\n\n`;
}).join('');
const evented = (name, value) => `event: ${name}\ndata: ${JSON.stringify(value)}\n\n`;

function assistantMessage(id, text, extra = {}) {
  return {
    id, author: { role: 'assistant', name: null, metadata: {} }, create_time: 1765843201.25,
    update_time: null, content: { content_type: 'text', parts: [text] }, status: 'in_progress',
    end_turn: null, weight: 1.0, recipient: 'all', channel: null,
    metadata: { model_slug: 'gpt-4o', parent_id: 'u-2', message_type: 'next' }, ...extra,
  };
}

// The older shape: every event is the whole message so far.
const snapshot = (text, extra) => ({ message: assistantMessage('m-a2', text, extra),
                                     conversation_id: CONV, error: null });
const userEcho = { message: { id: 'u-2', author: { role: 'user' }, create_time: 1765843200.9,
                              content: { content_type: 'text', parts: ['Plan three days in Rome'] },
                              recipient: 'all', metadata: {} },
                   conversation_id: CONV, error: null };

// The newer shape: a first full message with an empty part, then patches.
const firstMessage = { p: '', o: 'add', v: { message: assistantMessage('m-a2', ''),
                                             conversation_id: CONV, error: null }, c: 0 };
const hiddenThoughts = { p: '', o: 'add', v: { message: {
  id: 'm-think', author: { role: 'assistant' }, create_time: 1765843201.1,
  content: { content_type: 'thoughts', thoughts: [{ summary: 'Planning', content: 'Rome...' }] },
  recipient: 'all', metadata: {} }, conversation_id: CONV }, c: 0 };
const searchCall = { p: '', o: 'add', v: { message: {
  id: 'm-search', author: { role: 'assistant' }, create_time: 1765843201.15,
  content: { content_type: 'code', language: 'unknown', text: '' }, recipient: 'web.run',
  metadata: {} }, conversation_id: CONV }, c: 1 };
const searchResult = { p: '', o: 'add', v: { message: {
  id: 'm-result', author: { role: 'tool', name: 'web.run' }, create_time: 1765843201.2,
  content: { content_type: 'text', parts: ['Colosseum opening hours...'] }, recipient: 'all',
  metadata: {} }, conversation_id: CONV }, c: 2 };
const append = (v) => ({ p: '/message/content/parts/0', o: 'append', v });
const endPatch = (last) => ({ p: '', o: 'patch', v: [
  append(last), { p: '/message/status', o: 'replace', v: 'finished_successfully' },
  { p: '/message/end_turn', o: 'replace', v: true },
  { p: '/message/metadata', o: 'append', v: { finish_details: { type: 'stop', stop_tokens: [200002] } } },
] });

// A response body the test feeds by hand; it stays open until closed.
function feed() {
  let controller;
  const encoder = new TextEncoder();
  const stream = new ReadableStream({ start(c) { controller = c; } });
  return {
    stream,
    push(part) { controller.enqueue(typeof part === 'string' ? encoder.encode(part) : part); },
    close() { controller.close(); },
  };
}

// ---- The page ------------------------------------------------------------------------------

const PAGE = `<!doctype html><html><body><main>
<div id="thread">
  <div data-message-author-role="user" data-message-id="u-1"><div class="whitespace-pre-wrap">Tell me about Paris</div></div>
  <div data-message-author-role="assistant" data-message-id="m-a1" class="agent-turn">
    <div class="markdown prose"><p>Earlier answer about Paris.</p></div>
    <button aria-label="Copy">copy</button>
  </div>
</div>
<form class="composer" data-type="unified-composer">
  <div id="tray"></div>
  <input type="file" multiple tabindex="-1" class="hidden-input">
  <div id="composer-slot"></div>
  <button type="button" aria-label="Start voice mode" data-testid="composer-speech-button">voice</button>
  <span id="action"></span>
</form>
</main></body></html>`;

class FakeDataTransfer {
  constructor() {
    this.data = new Map();
    this.list = [];
    this.items = { add: (file) => { this.list.push(file); } };
  }
  setData(type, value) { this.data.set(type, value); }
  getData(type) { return this.data.get(type) || ''; }
  get files() { return this.list.slice(); }
}

// options:
//   url            the page's address
//   composer       'editor' (contenteditable, the default) or 'textarea'
//   paste          the editor takes pasted text (default true)
//   insertText     the editor takes the insertText edit command (default true)
//   onClick(page)  what the page does when its send button is clicked (default: page.commit())
//   answer         the send request's answer: a feed, a string, or a function of the request
//   autoRender     the page renders the reply it reads (default true)
//   attachments    what take_bridge_attachments answers
//   clickNoted     what note_provider_send_click answers (default true; a function may throw)
//   sendUrl        where the page posts its send (the "/f" path by default)
function chatgptPage(options = {}) {
  // A page of the shared kit on the test's clock; each call is also shown to `onCall`.
  const page = providerPage({
    url: options.url || `https://chatgpt.com/c/${CONV}`, html: PAGE, now: START, timers: 'clock',
    answer: (command) => {
      if (page.onCall) page.onCall(page.calls.at(-1), page);
      if (command === 'note_provider_send_click') {
        return typeof options.clickNoted === 'function' ? options.clickNoted() : options.clickNoted !== false;
      }
      return command === 'take_bridge_attachments' ? (options.attachments || []) : null;
    },
  });
  const { w, clock, timers, errors } = page;
  const d = w.document;
  w.DataTransfer = FakeDataTransfer;
  // What the init script captured when the page loaded the conversation.
  if (options.captured !== false) {
    w.__orvanelCapturedConversations = { [CONV]: {
      url: `https://chatgpt.com/backend-api/conversation/${CONV}`, capturedAt: START - 4000,
      data: { title: 'Paris', current_node: 'm-a1', conversation_id: CONV,
              mapping: { 'client-created-root': { id: 'client-created-root', children: ['u-1'] } } } } };
  }
  w.HTMLElement.prototype.getBoundingClientRect = function () {
    return { width: 32, height: 32, top: 0, left: 0, right: 32, bottom: 32, x: 0, y: 0 };
  };

  Object.assign(page, { d, clicks: 0, pastes: [], editCommands: [], streamsRead: 0 });
  // The console's log lines, each as the list of what it said.
  Object.defineProperty(page, 'logs', { get: () => page.console.filter(([level]) => level === 'log').map(([, text]) => [text]) });

  // The composer.
  const slot = d.getElementById('composer-slot');
  page.makeComposer = () => {
    slot.innerHTML = '';
    let el;
    if (options.composer === 'textarea') {
      el = d.createElement('textarea');
      el.id = 'prompt-textarea';
      el.setAttribute('placeholder', 'Message ChatGPT');
    } else {
      el = d.createElement('div');
      el.id = 'prompt-textarea';
      el.className = 'ProseMirror';
      el.setAttribute('contenteditable', 'true');
      el.setAttribute('translate', 'no');
      el.innerHTML = '<p data-placeholder="Ask anything" class="placeholder"><br class="ProseMirror-trailingBreak"></p>';
      el.addEventListener('paste', (event) => {
        event.preventDefault();
        const data = event.clipboardData;
        page.pastes.push({ text: data.getData('text/plain'), files: data.files.length });
        if (data.files.length) page.showTray(data.files);
        const text = data.getData('text/plain');
        if (text && options.paste !== false) el.innerHTML = `<p>${text.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</p>`;
      });
    }
    slot.appendChild(el);
    page.composer = el;
    return el;
  };
  page.makeComposer();
  page.composerText = () => (options.composer === 'textarea' ? page.composer.value
    : page.composer.textContent);
  d.execCommand = (command, _ui, value) => {
    page.editCommands.push(command);
    if (options.composer === 'textarea') return false;
    if (command === 'delete') {
      page.composer.innerHTML = '<p><br></p>';
      return true;
    }
    if (command === 'insertText' && options.insertText !== false) {
      page.composer.innerHTML = `<p>${value}</p>`;
      return true;
    }
    return false;
  };

  // The send and stop buttons share the composer's action place, as on the real page.
  const action = d.getElementById('action');
  page.showSend = () => {
    action.innerHTML = '<button id="composer-submit-button" data-testid="send-button" aria-label="Send prompt" class="composer-submit-btn">send</button>';
    action.firstChild.addEventListener('click', () => {
      page.clicks++;
      (options.onClick || ((p) => p.commit()))(page);
    });
  };
  page.showStop = () => {
    action.innerHTML = '<button data-testid="stop-button" aria-label="Stop streaming">stop</button>';
  };
  page.showSend();

  // Attachments the page shows in its tray.
  const fileInput = d.querySelector('input[type="file"]');
  let inputFiles = [];
  Object.defineProperty(fileInput, 'files', { get: () => inputFiles, set: (v) => { inputFiles = v; } });
  fileInput.addEventListener('change', () => page.showTray(inputFiles));
  page.attached = [];
  page.showTray = (files) => {
    for (const file of files) {
      page.attached.push(file);
      const tile = d.createElement('div');
      tile.className = 'file-tile';
      tile.innerHTML = `<span>${file.name}</span><button aria-label="Remove file">x</button>`;
      d.getElementById('tray').appendChild(tile);
    }
    if (options.replaceComposerOnAttach) page.makeComposer();
  };

  // Messages.
  const thread = d.getElementById('thread');
  page.addUser = (text) => {
    const el = d.createElement('div');
    el.setAttribute('data-message-author-role', 'user');
    el.setAttribute('data-message-id', 'u-2');
    el.innerHTML = '<div class="whitespace-pre-wrap"></div>';
    el.firstChild.textContent = text;
    thread.appendChild(el);
  };
  page.renderAssistant = (text, html) => {
    let el = thread.querySelector('[data-message-id="m-a2"]');
    if (!el) {
      el = d.createElement('div');
      el.setAttribute('data-message-author-role', 'assistant');
      el.setAttribute('data-message-id', 'm-a2');
      el.className = 'agent-turn';
      el.innerHTML = '<div class="markdown prose streaming"></div><button aria-label="Copy">copy</button>';
      thread.appendChild(el);
    }
    const root = el.querySelector('.markdown');
    if (html !== undefined) root.innerHTML = html;
    else root.textContent = text;
    return el;
  };

  // The page's own reading of its send answer: snapshots and append patches.
  page.readAnswer = async (response) => {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    let text = '';
    let lastPath = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const events = buffer.split('\n\n');
      buffer = events.pop();
      for (const event of events) {
        for (const line of event.split('\n')) {
          if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
          let data;
          try { data = JSON.parse(line.slice(6)); } catch (_) { continue; }
          const patches = data && data.o === 'patch' ? data.v : [data];
          for (const patch of patches) {
            const m = patch && (patch.message || (patch.v && patch.v.message));
            if (m && m.author && m.author.role === 'assistant' && m.content.parts) {
              text = m.content.parts.join('');
            } else if (patch && typeof patch.v === 'string') {
              if (patch.p !== undefined) lastPath = patch.p;
              if (lastPath === '/message/content/parts/0') text += patch.v;
            }
          }
          if (options.autoRender !== false && text) page.renderAssistant(text);
        }
      }
    }
    page.streamsRead++;
    page.showSend();
  };

  // What the real page does on a send: the user turn shows, the composer empties, the stop
  // button replaces the send button and the conversation request goes out.
  page.commit = () => {
    const text = page.composerText().trim();
    page.addUser(text);
    page.makeComposer();
    page.showStop();
    page.post(text);
  };
  page.post = (text) => {
    const body = JSON.stringify({ action: 'next', conversation_id: CONV, parent_message_id: 'm-a1',
      model: 'auto', messages: [{ id: 'u-2', author: { role: 'user' },
                                  content: { content_type: 'text', parts: [text] } }] });
    w.fetch(options.sendUrl || 'https://chatgpt.com/backend-api/f/conversation', {
      method: 'POST', body, headers: { 'content-type': 'application/json', accept: 'text/event-stream' },
    }).then((response) => page.readAnswer(response)).catch((e) => errors.push(['page read', e]));
  };

  // The service.
  page.serviceFetch = async (url, init = {}) => {
    const method = (init.method || 'GET').toUpperCase();
    const request = { url: String(url), method, body: init.body };
    page.requests.push(request);
    if (method === 'POST' && /\/backend-api\/(f\/)?conversation$/.test(String(url))) {
      const answer = typeof options.answer === 'function' ? options.answer(request) : options.answer;
      if (answer instanceof Response) return answer;
      const body = answer && answer.stream ? answer.stream : (answer || sse('[DONE]'));
      return new Response(body, { status: 200,
                                  headers: { 'content-type': 'text/event-stream; charset=utf-8' } });
    }
    if (method === 'POST' && String(url).includes('/backend-api/sentinel/')) {
      return new Response(JSON.stringify({ token: 'gAAAA', persona: 'chatgpt-paid' }), {
        status: 200, headers: { 'content-type': 'application/json' } });
    }
    return new Response('{"detail":"Not found"}', { status: 404, headers: { 'content-type': 'application/json' } });
  };
  w.fetch = page.serviceFetch;

  page.cancel = () => {
    w.__orvanelCanceledBridgeAttempts = w.__orvanelCanceledBridgeAttempts || new w.Set();
    w.__orvanelCanceledBridgeAttempts.add(ATTEMPT);
  };
  page.onCall = options.onCall || null;
  return page;
}

// ---- Driving the page ----------------------------------------------------------------------

async function flush() {
  for (let i = 0; i < 6; i++) await new Promise((resolve) => setImmediate(resolve));
}

// Lets the page run, firing timers in time order, until `done` holds or time passes `limit`.
async function runUntil(p, done, limit = 400000) {
  for (;;) {
    await flush();
    if (done()) return true;
    if (p.timers.length === 0) return false;
    p.timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
    if (p.timers[0].at > START + limit) return false;
    const t = p.timers.shift();
    p.clock.now = Math.max(p.clock.now, t.at);
    t.fn();
  }
}

async function advance(p, ms) {
  const target = p.clock.now + ms;
  await runUntil(p, () => false, target - START);
  p.clock.now = Math.max(p.clock.now, target);
  await flush();
}

const statuses = (p) => p.calls.filter((c) => c.command === 'provider_bridge_status' && c.args.status !== 'timing')
  .map((c) => c.args.status);
const timings = (p) => p.calls.filter((c) => c.args.status === 'timing').map((c) => c.args.message);
const stage = (p, name) => timings(p).find((m) => m.startsWith(name + ' '));
const streams = (p) => p.calls.filter((c) => c.command === 'stream_provider_bridge_turn').map((c) => c.args);
const finishes = (p) => p.calls.filter((c) => c.command === 'finish_provider_bridge_turn').map((c) => c.args);
const failures = (p) => p.calls.filter((c) => c.command === 'provider_bridge_failed').map((c) => c.args.message);
const ended = (p) => finishes(p).length + failures(p).length > 0;
const reported = (p, status) => () => statuses(p).includes(status);

function start(p, payload) {
  p.pageFetchBefore = p.w.fetch;
  p.w.eval(render(payload));
}

// After the run ended, let every lane run out, so late reports would show.
async function drain(p) {
  await runUntil(p, () => false);
}

// ---- Tests ---------------------------------------------------------------------------------

test('a send in the snapshot shape: text placed, one click, accepted, throttled partials, one finish', async () => {
  const answer = feed();
  const p = chatgptPage({ answer, autoRender: false });
  // The init script's fetch wrapper stands between the page and the service.
  const initWrapper = function fetch(...args) { return p.serviceFetch(...args); };
  p.w.fetch = initWrapper;
  start(p, { message: 'Plan three days in Rome' });
  await runUntil(p, reported(p, 'accepted'));

  assert.equal(p.clicks, 1);
  assert.deepEqual(p.pastes, [{ text: 'Plan three days in Rome', files: 0 }]);
  assert.deepEqual(statuses(p), ['started', 'composer_found', 'prompt_ready', 'accepted']);
  assert.equal(p.calls[0].args.message, 'Preparing ChatGPT provider session...');
  assert.match(stage(p, 'script_started'), /^script_started \+0ms$/);
  assert.ok(stage(p, 'send_fetch_seen').endsWith(' /backend-api/f/conversation status=200'));
  assert.ok(stage(p, 'native_send_button_click').includes('stage=initial testid=send-button aria=Send prompt'));
  assert.notEqual(p.w.fetch, initWrapper, 'the capture sits on top of the init wrapper');

  // The answer: the user turn echoed, a tool call, then the reply growing snapshot by snapshot.
  const tool = snapshot('search("Rome weather")', { recipient: 'browser', content: { content_type: 'code', language: 'unknown', text: 'search("Rome weather")' } });
  answer.push(evented('delta_encoding', 'v1') + sse(userEcho, tool, snapshot('Rome')));
  await runUntil(p, () => streams(p).length === 1);
  await advance(p, 100);
  answer.push(sse(snapshot('Rome is')));                       // 100 ms, 3 characters: held back
  await advance(p, 100);
  answer.push(sse(snapshot('Rome is lovely.')));               // a sentence end: sent
  await advance(p, 100);
  answer.push(sse(snapshot('Rome is lovely. In spring the Colosseum opens early')));  // 30+ more
  await advance(p, 500);
  answer.push(sse(snapshot('Rome is lovely. In spring the Colosseum opens early, and')));  // 450 ms on
  await advance(p, 50);
  answer.push(sse(snapshot('Rome is lovely. In spring the Colosseum opens early, and the Forum too'),
                  { type: 'title_generation', title: 'Rome trip', conversation_id: CONV },
                  { type: 'message_stream_complete', conversation_id: CONV }, '[DONE]'.replace(/^/, 'data: ')));
  answer.close();
  await runUntil(p, () => ended(p));

  const full = 'Rome is lovely. In spring the Colosseum opens early, and the Forum too';
  assert.deepEqual(streams(p).map((s) => [s.assistantText, s.isFinal]), [
    ['Rome', false], ['Rome is lovely.', false],
    ['Rome is lovely. In spring the Colosseum opens early', false],
    ['Rome is lovely. In spring the Colosseum opens early, and', false], [full, true],
  ]);
  for (const s of streams(p)) {
    assert.equal(s.assistantRenderedHtml, null);
    assert.deepEqual(s.imageUrls, []);
  }
  await drain(p);
  assert.equal(finishes(p).length, 1);
  assert.equal(failures(p).length, 0);
  const finish = finishes(p)[0];
  assert.deepEqual(finish, {
    threadId: 'thread_1', service: 'chatgpt', attemptId: ATTEMPT, assistantText: full,
    assistantRenderedHtml: null,
    captureDiagnostics: { hasNode: false, rawHtmlLength: 0, cleanedHtmlLength: 0, textLength: 0,
                          preCount: 0, codeCount: 0, buttonCount: 0, listCount: 0, tableCount: 0,
                          imageCount: 0, className: '' },
    imageUrls: [], remoteUrl: `https://chatgpt.com/c/${CONV}`, remoteThreadId: CONV, sourceNodeId: 'm-a2',
  });
  assert.ok(stage(p, 'finish_fast_lane_posted'));
  assert.equal(p.clicks, 1);
  assert.equal(p.w.fetch, initWrapper, 'fetch is the init wrapper again');
  assert.equal(p.w.__orvanelProviderBridgeActive, false);
  // Each timing stage once.
  const names = timings(p).map((m) => m.split(' ')[0]);
  assert.deepEqual(names, [...new Set(names)]);
});

// A New Chat learns its conversation from the stream's first events, before the page's address
// shows it: every partial names it, so a kill before the finish leaves the thread bound.
test('in a new chat the partials name the conversation the stream carries', async () => {
  const answer = feed();
  const p = chatgptPage({ answer, autoRender: false, url: 'https://chatgpt.com/' });
  start(p, { targetRemoteThreadId: null, startNewChat: true });
  await runUntil(p, reported(p, 'accepted'));
  assert.equal(p.w.location.pathname, '/');
  answer.push(evented('delta_encoding', 'v1') + sse(userEcho, snapshot('Rome')));
  await runUntil(p, () => streams(p).length === 1);
  assert.equal(p.w.location.pathname, '/');
  assert.equal(streams(p)[0].remoteThreadId, CONV);
  answer.push(sse(snapshot('Rome is lovely.'), { type: 'message_stream_complete', conversation_id: CONV },
                  'data: [DONE]'));
  answer.close();
  await runUntil(p, () => ended(p));
  assert.deepEqual(streams(p).map((s) => s.remoteThreadId), streams(p).map(() => CONV));
});

test('the delta shape: a first full message, then append patches with event lines between', async () => {
  const answer = feed();
  const p = chatgptPage({ answer });
  let flushed = 0;
  p.w.__orvanelFlushQueuedBridgeImports = () => { flushed++; };
  start(p, {});
  await runUntil(p, reported(p, 'accepted'));
  answer.push(evented('delta_encoding', 'v1'));
  // Hidden reasoning and a search call stream before the reply; none of it is reply text.
  answer.push(evented('delta', hiddenThoughts) +
              evented('delta', { p: '/message/content/thoughts/0/content', o: 'append', v: 'Weighing sights' }) +
              evented('delta', { v: ' and food' }));
  answer.push(evented('delta', searchCall) +
              evented('delta', { p: '/message/content/text', o: 'append', v: '{"search_query": [{"q": "Rome' }) +
              evented('delta', { v: ' in spring"}]}' }) + evented('delta', searchResult));
  answer.push(evented('delta', firstMessage));
  // Markdown tokens that repeat the reply's start are still appended.
  answer.push(evented('delta', append('**')) + evented('delta', { v: 'Day one' }) +
              evented('delta', { v: '**' }).slice(0, 17));
  answer.push(evented('delta', { v: '**' }).slice(17) + evented('delta', { v: ': Colosseum and Forum' }));
  await advance(p, 600);
  answer.push(evented('delta', endPatch('.')) + sse({ type: 'message_stream_complete', conversation_id: CONV }) +
              'data: [DONE]\n\n');
  answer.close();
  await runUntil(p, () => ended(p));
  await drain(p);
  const text = '**Day one**: Colosseum and Forum.';
  assert.equal(finishes(p).length, 1);
  assert.equal(finishes(p)[0].assistantText, text);
  assert.equal(finishes(p)[0].sourceNodeId, 'm-a2');
  assert.ok(stage(p, 'first_network_delta'));
  assert.equal(stage(p, 'first_network_snapshot'), undefined);
  // The last partial already held the whole text: no final repeats it.
  assert.deepEqual(streams(p).map((s) => [s.assistantText, s.isFinal]),
                   [['**', false], ['**Day one**: Colosseum and Forum', false], [text, false]]);
  assert.equal(flushed, 1);
  assert.equal(p.clicks, 1);
});

test('files and text are placed, through the file input or pasted on the composer', async () => {
  const attachments = [
    { name: 'notes.txt', mimeType: 'text/plain', dataUrl: 'data:text/plain;base64,' + Buffer.from('colosseum').toString('base64') },
    { name: '', mimeType: '', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' },
  ];
  for (const viaInput of [true, false]) {
    const long = 'Itinerary: ' + 'see the sights, '.repeat(40);
    const p = chatgptPage({ attachments, answer: sse(snapshot('Noted.'), 'data: [DONE]'),
                            replaceComposerOnAttach: true });
    if (!viaInput) p.d.querySelector('input[type="file"]').remove();
    start(p, { attachmentCount: 2, message: long });
    await runUntil(p, () => ended(p));
    assert.deepEqual(p.calls.filter((c) => c.command === 'take_bridge_attachments').map((c) => c.args),
                     [{ attemptId: ATTEMPT }]);
    assert.deepEqual(p.attached.map((f) => [f.name, f.type, f.size]),
                     [['notes.txt', 'text/plain', 9], ['attachment', 'image/png', 8]]);
    assert.equal(await p.attached[0].text(), 'colosseum');
    assert.deepEqual(statuses(p).slice(0, 4), ['started', 'composer_found', 'attaching', 'prompt_ready']);
    assert.ok(stage(p, 'composer_reacquired').includes('reason=attachment_uploaded previousConnected=false div#prompt-textarea'));
    // With files placed and a long message the paste path is skipped: insertText first.
    assert.ok(stage(p, 'prompt_insert_strategy').endsWith(`len=${long.length} attachmentSettled=true skipPaste=true`));
    assert.deepEqual(p.pastes.filter((x) => x.text !== ''), []);
    assert.ok(p.editCommands.includes('insertText'));
    assert.equal(p.clicks, 1);
    assert.equal(finishes(p).length, 1);
    assert.equal(p.d.querySelectorAll('[data-message-author-role="user"]')[1].textContent, long.trim());
  }
});

test('without attachments a long message is pasted first; an editor that refuses both is left empty', async () => {
  const long = 'x'.repeat(600);
  const p = chatgptPage({ answer: sse(snapshot('Ok.'), 'data: [DONE]') });
  start(p, { message: long });
  await runUntil(p, () => ended(p));
  assert.ok(stage(p, 'prompt_paste_inserted'));
  assert.equal(p.editCommands.filter((c) => c === 'insertText').length, 0);

  const stubborn = chatgptPage({ paste: false, insertText: false });
  start(stubborn, {});
  await runUntil(stubborn, () => ended(stubborn));
  assert.deepEqual(failures(stubborn), ['Could not place the prompt into ChatGPT. Open the provider window, then try again.']);
  assert.equal(stubborn.clicks, 0);
  assert.equal(stubborn.composerText(), '');
  assert.ok(stage(stubborn, 'prompt_final_state').endsWith('inserted=false textLanded=false skipPaste=false'));
  assert.equal(stubborn.w.fetch, stubborn.pageFetchBefore);

  // The older text area takes the value directly; without a captured conversation the page is
  // checked before the send.
  const area = chatgptPage({ composer: 'textarea', captured: false,
                             answer: sse(snapshot('Fine.'), 'data: [DONE]') });
  start(area, {});
  await runUntil(area, () => ended(area));
  assert.deepEqual(statuses(area).slice(0, 3), ['started', 'composer_found', 'thread_loading']);
  assert.match(stage(area, 'thread_composer_ready_soft'), /waited=\d+ms$/);
  assert.ok(stage(area, 'prompt_textarea_set').startsWith('prompt_textarea_set +'));
  assert.equal(area.d.querySelectorAll('[data-message-author-role="user"]')[1].textContent, 'Plan three days in Rome');
  assert.equal(finishes(area)[0].assistantText, 'Fine.');
});

test('a click the page commits late is never repeated; an uncommitted one is retried once', async () => {
  // The page shows the user turn 11 s after the click, with no request and no stop button.
  const late = chatgptPage({ onClick: (page) => {
    page.w.setTimeout(() => { page.addUser(page.composerText()); page.makeComposer(); }, 11000);
  } });
  start(late, {});
  await runUntil(late, () => statuses(late).includes('accepted') || ended(late));
  assert.equal(late.clicks, 1);
  assert.deepEqual(statuses(late).slice(-3), ['recovering', 'recovering', 'accepted']);

  // The page clears the composer without sending: the prompt is restored and clicked once more.
  let first = true;
  const lost = chatgptPage({ answer: sse(snapshot('Here.'), 'data: [DONE]'), onClick: (page) => {
    if (first) { first = false; page.makeComposer(); return; }
    page.commit();
  } });
  start(lost, {});
  await runUntil(lost, () => ended(lost));
  await drain(lost);
  assert.equal(lost.clicks, 2);
  assert.deepEqual(lost.calls.filter((c) => c.args.status === 'recovering').map((c) => c.args.message), [
    'No provider commit yet. Performing one duplicate-safe recovery check...',
    'Verifying the first native send click before retrying...',
    'The native click did not commit. Restoring the prompt for one safe retry...',
  ]);
  assert.equal(finishes(lost).length, 1);

  // A page that ignores both clicks: two clicks, then the not-confirmed failure.
  const deaf = chatgptPage({ onClick: () => {} });
  start(deaf, {});
  await runUntil(deaf, () => ended(deaf));
  assert.equal(deaf.clicks, 2);
  assert.deepEqual(failures(deaf), ['ChatGPT did not confirm the native send click after one safe retry. Your message is safe locally.']);
});

test('with attachments, a composer emptied by the first click blocks the second', async () => {
  const attachments = [{ name: 'plan.pdf', mimeType: 'application/pdf', dataUrl: 'data:application/pdf;base64,JVBERg==' }];
  const p = chatgptPage({ attachments, onClick: (page) => page.makeComposer() });
  start(p, { attachmentCount: 1 });
  await runUntil(p, () => ended(p));
  assert.equal(p.clicks, 1);
  assert.ok(stage(p, 'native_send_recovery_blocked').endsWith('composer cleared with attachments; refusing unsafe duplicate'));
  assert.deepEqual(failures(p), ['ChatGPT did not confirm the native send click. Orvanel stopped rather than risk duplicating an attachment send.']);
  assert.equal(p.w.fetch, p.pageFetchBefore);
  assert.equal(p.w.__orvanelProviderBridgeActive, false);
});

test('a stop is honoured at each cancellation point, and fetch is restored', async () => {
  // Already cancelled when the run starts.
  const early = chatgptPage();
  early.cancel();
  start(early, {});
  await drain(early);
  assert.deepEqual(early.calls.map((c) => c.args.status), ['started', 'timing']);

  // Stopped when the prompt was reported ready: no click.
  const ready = chatgptPage({ onCall: (call, page) => { if (call.args.status === 'prompt_ready') page.cancel(); } });
  start(ready, {});
  await drain(ready);
  assert.equal(ready.clicks, 0);
  assert.equal(statuses(ready).at(-1), 'prompt_ready');
  assert.equal(failures(ready).length, 0);
  assert.equal(ready.w.fetch, ready.pageFetchBefore);

  // Stopped while checking the thread: no failure of its own.
  const loading = chatgptPage({ captured: false,
    onCall: (call, page) => { if (call.args.status === 'thread_loading') page.cancel(); } });
  start(loading, {});
  await drain(loading);
  assert.equal(loading.clicks, 0);
  assert.equal(statuses(loading).at(-1), 'thread_loading');
  assert.equal(failures(loading).length, 0);

  // Stopped while waiting for the send button, which shows only once the page's previous reply
  // ends (as the stop makes it): the message is not sent after the stop.
  const busy = chatgptPage();
  busy.showStop();
  start(busy, {});
  await runUntil(busy, reported(busy, 'prompt_ready'));
  await advance(busy, 1000);
  busy.cancel();
  busy.showSend();
  await drain(busy);
  assert.equal(busy.clicks, 0);
  assert.equal(statuses(busy).at(-1), 'prompt_ready');
  assert.equal(failures(busy).length, 0);
  assert.equal(busy.w.fetch, busy.pageFetchBefore);

  // Stopped after acceptance while the reply streams: nothing more is sent.
  const answer = feed();
  const streaming = chatgptPage({ answer, onCall: (call, page) => { if (call.args.status === 'accepted') page.cancel(); } });
  start(streaming, {});
  await runUntil(streaming, reported(streaming, 'accepted'));
  answer.push(sse(snapshot('Rome is')));
  answer.push(sse(snapshot('Rome is lovely.'), 'data: [DONE]'));
  answer.close();
  await drain(streaming);
  assert.equal(statuses(streaming).at(-1), 'accepted');
  assert.deepEqual(streams(streaming), []);
  assert.equal(finishes(streaming).length + failures(streaming).length, 0);
  assert.equal(streaming.w.fetch, streaming.pageFetchBefore);

  // Stopped while waiting for acceptance, with no stop button: two recovering reports, then
  // the not-confirmed failure; no second click.
  const waiting = chatgptPage({ onClick: (page) => page.cancel() });
  start(waiting, {});
  await drain(waiting);
  assert.equal(waiting.clicks, 1);
  assert.deepEqual(statuses(waiting).slice(-2), ['recovering', 'recovering']);
  assert.deepEqual(failures(waiting), ['ChatGPT did not confirm the native send click after one safe retry. Your message is safe locally.']);
});

// A reply is the send's by its own stream and its own element, never by its words: one equal
// to an earlier reply of the thread, one starting with it and one holding it in its middle are
// each taken whole, by either lane, within seconds.
test('a reply that equals, starts with or contains an earlier reply is taken whole', async () => {
  const earlier = 'Yes.';
  const replies = [earlier, 'Yes. It opens at nine on Mondays.',
                   'Tell me more. Yes. It has a garden, too.'];
  for (const text of replies) {
    for (const lane of ['network', 'page']) {
      const answer = feed();
      const p = chatgptPage({ answer });
      p.d.querySelector('[data-message-id="m-a1"] .markdown').textContent = earlier;
      start(p, {});
      await runUntil(p, reported(p, 'accepted'));
      answer.push(sse(firstMessage, append(text)));
      if (lane === 'network') {
        answer.push(sse(endPatch(''), 'data: [DONE]'));
        answer.close();
      } else {
        p.showSend();  // the page shows the reply done; its stream stays open
      }
      await runUntil(p, () => ended(p));
      const label = lane + ': ' + text;
      assert.deepEqual(failures(p), [], label);
      assert.deepEqual(finishes(p).map((f) => f.assistantText), [text], label);
      assert.ok(streams(p).every((s) => text.startsWith(s.assistantText)), label);
      assert.ok(p.clock.now - START < 10000, label);
    }
  }
});

test('the page reply replaces a network reply more than 500 characters shorter', async () => {
  const long = 'Day one: ' + 'ColosseumForumPalatine'.repeat(30);
  for (const [extra, pageWins] of [[501, true], [500, false]]) {
    const answer = feed();
    const p = chatgptPage({ answer, autoRender: false });
    start(p, {});
    await runUntil(p, reported(p, 'accepted'));
    const el = p.renderAssistant(null, `<p>${long}</p><pre><code>walk()</code></pre><img src="https://files.oaiusercontent.com/a.png" srcset="x 2x" loading="lazy"><button>Copy code</button>`);
    const pageText = el.querySelector('.markdown').textContent.trim();
    const networkText = pageText.slice(0, pageText.length - extra);
    answer.push(sse(snapshot(networkText), 'data: [DONE]'));
    answer.close();
    await runUntil(p, () => ended(p));
    const finish = finishes(p)[0];
    if (pageWins) {
      assert.ok(stage(p, 'prefer_dom_over_short_network'));
      assert.ok(stage(p, 'finish_dom_posted'));
      assert.equal(finish.assistantText, p.d.querySelector('[data-message-id="m-a2"] .markdown').textContent.trim());
      assert.ok(finish.assistantRenderedHtml.startsWith('<style>'));
      assert.ok(finish.assistantRenderedHtml.includes('<div class="chatgpt-provider-reply"><p>Day one'));
      assert.ok(finish.assistantRenderedHtml.includes('<button data-orvanel-provider-control="true" tabindex="-1" aria-disabled="true">'));
      assert.ok(!finish.assistantRenderedHtml.includes('srcset'));
      assert.deepEqual(finish.imageUrls, ['https://files.oaiusercontent.com/a.png']);
      assert.equal(finish.captureDiagnostics.hasNode, true);
      assert.equal(finish.captureDiagnostics.preCount, 1);
      assert.equal(finish.captureDiagnostics.imageCount, 1);
    } else {
      assert.equal(finish.assistantText, networkText);
      assert.ok(stage(p, 'finish_fast_lane_posted'));
    }
  }
});

test('an old reply on the page never replaces the new one; a plain JSON answer is read too', async () => {
  // The previous reply is long; the new one has no id yet.
  const old = 'Paris: the Louvre, the Marais and the Seine. '.repeat(20).trim();
  const answer = feed();
  const p = chatgptPage({ answer, autoRender: false });
  p.d.querySelector('[data-message-id="m-a1"] .markdown').textContent = old;
  start(p, {});
  await runUntil(p, reported(p, 'accepted'));
  const noId = snapshot('Rome: walk.');
  delete noId.message.id;
  answer.push(sse(noId, 'data: [DONE]'));
  answer.close();
  await runUntil(p, () => ended(p));
  assert.equal(finishes(p)[0].assistantText, 'Rome: walk.');
  assert.equal(stage(p, 'prefer_dom_over_short_network'), undefined);

  const plain = chatgptPage({ autoRender: false, answer: new Response(JSON.stringify(snapshot('From JSON.')), {
    status: 200, headers: { 'content-type': 'application/json' } }) });
  start(plain, {});
  await runUntil(plain, () => ended(plain));
  assert.equal(finishes(plain)[0].assistantText, 'From JSON.');
});

test('the page lane finishes a reply the network never ends; a quiet stream alone never does', async () => {
  const answer = feed();
  const p = chatgptPage({ answer });
  start(p, {});
  await runUntil(p, reported(p, 'accepted'));
  answer.push(sse(snapshot('Rome in three days: walk a lot.')));
  await advance(p, 3000);
  assert.ok(stage(p, 'network_soft_final_ignored') === undefined, 'the stop button still shows');
  assert.equal(finishes(p).length, 0);
  p.showSend();  // the page stopped streaming, the answer's connection stays open
  await runUntil(p, () => ended(p));
  assert.ok(stage(p, 'network_soft_final_ignored'));
  assert.ok(stage(p, 'finish_dom_posted'));
  const finish = finishes(p)[0];
  assert.equal(finish.assistantText, 'Rome in three days: walk a lot.');
  assert.ok(finish.assistantRenderedHtml.includes('<div class="chatgpt-provider-reply">Rome in three days'));
  assert.equal(finish.captureDiagnostics.className, 'agent-turn');

  // Neither lane settles: after three minutes the network text is posted as the fallback.
  const open = feed();
  const q = chatgptPage({ answer: open, autoRender: false });
  start(q, {});
  await runUntil(q, reported(q, 'accepted'));
  open.push(sse(snapshot('Partial plan')));
  await runUntil(q, () => ended(q));
  assert.deepEqual(finishes(q).map((f) => [f.assistantText, f.captureDiagnostics, f.assistantRenderedHtml]),
                   [['Partial plan', { source: 'network-fallback', textLength: 12 }, null]]);
  assert.ok(stage(q, 'finish_network_fallback_posted'));
});

test('host, conversation and fresh chat: safe host rule, one id rule, navigation hand-over', async () => {
  // A host that merely contains a ChatGPT host name is not ChatGPT: nothing is typed.
  for (const url of ['https://chatgpt.com.example.net/c/1', 'https://notchatgpt.com/']) {
    const p = chatgptPage({ url });
    start(p, {});
    await drain(p);
    assert.deepEqual(failures(p), ['ChatGPT was opened. Once you are logged in and the composer is visible, send again.'], url);
    assert.equal(p.pastes.length, 0);
  }
  // A subdomain is, and a project conversation path shows its conversation.
  const project = chatgptPage({ url: `https://www.chatgpt.com/g/g-p-68ab12cd-rome/c/${CONV}`,
                                answer: sse(snapshot('Ciao.'), 'data: [DONE]') });
  start(project, {});
  await runUntil(project, () => ended(project));
  assert.equal(statuses(project).includes('navigating'), false);
  assert.equal(finishes(project)[0].remoteThreadId, CONV);

  // Another conversation: the payload goes to session storage and the page is sent there.
  const other = chatgptPage({ url: 'https://chatgpt.com/c/11111111-2222-3333-4444-555555555555' });
  start(other, { targetRemoteThreadId: 'abc/../x' });
  await drain(other);
  assert.deepEqual(other.calls.map((c) => c.args.status), ['started', 'timing', 'navigating']);
  assert.deepEqual(JSON.parse(other.w.sessionStorage.getItem('__orvanelPendingBridge')), {
    threadId: 'thread_1', service: 'chatgpt', message: 'Plan three days in Rome', attemptId: ATTEMPT,
    attachmentCount: 0,
    targetRemoteThreadId: 'abc/../x', startNewChat: false,
  });
  assert.ok(other.errors.some((e) => e.some((part) => String(part && part.message || part).includes('navigation'))));

  // A fresh chat from a shown conversation: the page's new-chat link, then the composer.
  const fresh = chatgptPage({ answer: sse(snapshot('New.'), 'data: [DONE]') });
  const link = fresh.d.createElement('a');
  link.href = '/';
  link.setAttribute('aria-label', 'New chat');
  link.addEventListener('click', (e) => { e.preventDefault(); fresh.w.history.pushState({}, '', '/'); });
  fresh.d.body.prepend(link);
  start(fresh, { targetRemoteThreadId: null, startNewChat: true });
  await runUntil(fresh, () => ended(fresh));
  assert.deepEqual(statuses(fresh).slice(0, 3), ['started', 'navigating', 'composer_found']);
  assert.equal(finishes(fresh)[0].remoteThreadId, null);
});

test("the program's stop script ends a streaming send and clicks the page's stop control", async () => {
  const stopScript = renderTool('bridge', 'orv_render_followup_scripts')({
    script: 'cancel', service: 'chatgpt', attemptId: ATTEMPT });
  const answer = feed();
  const p = chatgptPage({ answer });
  start(p, {});
  await runUntil(p, reported(p, 'accepted'));
  answer.push(sse(snapshot('Rome is')));
  await advance(p, 1000);
  const stop = p.d.querySelector('[data-testid="stop-button"]');
  assert.ok(stop, 'the page shows its stop control while the reply streams');
  let stopClicks = 0;
  stop.addEventListener('click', () => { stopClicks++; });
  const before = streams(p).length;
  p.w.eval(stopScript);
  answer.push(sse(snapshot('Rome is lovely in spring, with long walks.'), 'data: [DONE]'));
  answer.close();
  await drain(p);
  assert.equal(stopClicks, 1);
  assert.equal(streams(p).length, before);
  assert.equal(finishes(p).length + failures(p).length, 0);
  assert.equal(p.w.fetch, p.pageFetchBefore);
});

// ---- Replies across several messages, and the end of the run --------------------------------

// A reasoning model's answer: a commentary message that says what it will look up, a search
// call and its result, then the final answer under a message id of its own (often shorter).
const COMMENTARY = 'I will check the opening hours of the Colosseum and the Vatican Museums for spring before I plan the days.';
const FINAL_ANSWER = 'Day one: Colosseum at 9.';
function commentary(text) {
  return assistantMessage('m-c1', text, { channel: 'commentary', end_turn: false,
                                          metadata: { reasoning_status: 'is_reasoning' } });
}
function finalAnswer(text) {
  return assistantMessage('m-f1', text, { channel: 'final', create_time: 1765843209.5 });
}

test('an answer after a longer commentary and a tool call is the final message, in both stream shapes', async () => {
  const shapes = {
    snapshots: () => [
      sse({ message: commentary(COMMENTARY.slice(0, 40)), conversation_id: CONV },
          { message: commentary(COMMENTARY), conversation_id: CONV }),
      sse({ message: searchCall.v.message, conversation_id: CONV },
          { message: searchResult.v.message, conversation_id: CONV }),
      sse({ message: finalAnswer('Day one:'), conversation_id: CONV },
          { message: finalAnswer(FINAL_ANSWER), conversation_id: CONV }, 'data: [DONE]'),
    ],
    patches: () => [
      evented('delta_encoding', 'v1') +
        evented('delta', { p: '', o: 'add', v: { message: commentary(COMMENTARY.slice(0, 40)), conversation_id: CONV }, c: 0 }) +
        evented('delta', append(COMMENTARY.slice(40))),
      evented('delta', searchCall) + evented('delta', { p: '/message/content/text', o: 'append', v: '{"q": "hours"}' }) +
        evented('delta', searchResult),
      // The final message comes whole with its first words, then grows by patches.
      evented('delta', { p: '', o: 'add', v: { message: finalAnswer('Day one:'), conversation_id: CONV }, c: 3 }) +
        evented('delta', append(' Colosseum')) + evented('delta', { v: ' at 9.' }) + 'data: [DONE]\n\n',
    ],
  };
  for (const [name, pieces] of Object.entries(shapes)) {
    const answer = feed();
    const p = chatgptPage({ answer, autoRender: false });
    start(p, {});
    await runUntil(p, reported(p, 'accepted'));
    for (const piece of pieces()) {
      answer.push(piece);
      await advance(p, 600);
    }
    answer.close();
    await runUntil(p, () => ended(p));
    await drain(p);
    assert.deepEqual(finishes(p).map((f) => [f.assistantText, f.sourceNodeId]), [[FINAL_ANSWER, 'm-f1']], name);
    assert.deepEqual(streams(p).at(-1), Object.assign({}, streams(p).at(-1), { assistantText: FINAL_ANSWER }), name);
  }
});

test('after its finish the run reports nothing more, whichever lane lost', async () => {
  const cases = [
    // The page settles its reply while the stream stays open; the stream then goes on.
    { name: 'network lost', autoRender: false, lead: async (p, answer) => {
      answer.push(sse(snapshot('Rome in three days: walk a lot.')));
      p.renderAssistant('Rome in three days: walk a lot.');
      p.showSend();
      await runUntil(p, () => ended(p));
      answer.push(sse(snapshot('Rome in three days: walk a lot. And eat well, too, every single day.')));
      answer.push(sse(snapshot('Rome in three days: walk a lot. And eat well, too, every single day. Gelato!'), 'data: [DONE]'));
      answer.close();
    } },
    // The stream ends first; the page goes on rendering a longer text and then stops.
    { name: 'page lost', autoRender: false, lead: async (p, answer) => {
      p.renderAssistant('Rome in');
      answer.push(sse(snapshot('Rome in three days.'), 'data: [DONE]'));
      answer.close();
      await runUntil(p, () => ended(p));
      p.renderAssistant('Rome in three days. Walk from the Forum to the Pantheon in the evening.');
      await advance(p, 1000);
      p.showSend();
    } },
  ];
  for (const c of cases) {
    const answer = feed();
    const p = chatgptPage({ answer, autoRender: c.autoRender });
    start(p, {});
    await runUntil(p, reported(p, 'accepted'));
    await c.lead(p, answer);
    await drain(p);
    assert.equal(finishes(p).length, 1, c.name);
    const last = p.calls.findIndex((call) => call.command === 'finish_provider_bridge_turn');
    assert.deepEqual(p.calls.slice(last + 1).map((call) => [call.command, call.args.status, call.args.assistantText]),
                     [], c.name);
  }
});

test("the user's request never reaches the page console", async () => {
  // The older send path as well as the current one.
  const p = chatgptPage({ answer: sse(snapshot('Fine.'), 'data: [DONE]'),
                          sendUrl: 'https://chatgpt.com/backend-api/conversation' });
  start(p, { message: 'My private question about taxes' });
  await runUntil(p, () => ended(p));
  assert.equal(finishes(p).length, 1);
  assert.deepEqual(p.logs.filter((line) => line.some((part) => String(part).includes('OV-REQUEST-BODY') ||
    String(part).includes('private question'))), []);
});

test('a slow stream is followed to its end: seconds between chunks, one pause longer than every wait', async () => {
  for (const autoRender of [true, false]) {
    const answer = feed();
    const p = chatgptPage({ answer, autoRender });
    start(p, {});
    await runUntil(p, reported(p, 'accepted'));
    answer.push(evented('delta_encoding', 'v1') + evented('delta', firstMessage) + evented('delta', append('Day one:')));
    const words = [' Colosseum', ' and', ' Forum.', ' Day two:', ' Vatican', ' and', ' Trastevere.'];
    let text = 'Day one:';
    for (const [n, word] of words.entries()) {
      // 1.5 s between chunks; before the fifth the service thinks for 20 s.
      await advance(p, n === 4 ? 20000 : 1500);
      assert.equal(ended(p), false, `ended before chunk ${n}`);
      answer.push(evented('delta', { v: word }));
      text += word;
    }
    await advance(p, 1500);
    answer.push(evented('delta', endPatch('')) + 'data: [DONE]\n\n');
    answer.close();
    await runUntil(p, () => ended(p));
    await drain(p);
    assert.deepEqual(finishes(p).map((f) => f.assistantText), [text], `autoRender=${autoRender}`);
    assert.equal(streams(p).at(-1).assistantText, text);
    assert.ok(streams(p).length >= words.length, 'every chunk reached the workspace');
  }
});

// A Stop lands between two of the send script's tasks, at any of them: its script's value
// says whether the message was handed to the page's send button, and that is what happens: a
// "not sent" answer means no click and no request ever follows; a "sent" answer means exactly
// one request went out.
test('the stop script at each step of a send answers whether the message went out, and holds to it', async () => {
  const stopScript = renderTool('bridge', 'orv_render_followup_scripts')({
    script: 'cancel', service: 'chatgpt', attemptId: ATTEMPT });
  const atStatus = (status) => ({ onCall: (call, page) => {
    if (call.args.status === status && page.answer === undefined) page.answer = page.w.eval(stopScript);
  } });
  const cases = [
    { name: 'at the start', options: atStatus('started'), sent: false },
    { name: 'once the composer was found', options: atStatus('composer_found'), sent: false },
    { name: 'with the prompt placed', options: atStatus('prompt_ready'), sent: false },
    { name: 'while waiting for the send button', busy: true, sent: false },
    { name: 'in the click itself, before the page committed it',
      options: { onClick: (page) => { page.answer = page.w.eval(stopScript); page.commit(); } }, sent: true },
    { name: 'after the click, before acceptance was seen',
      options: { onClick: (page) => {
        page.commit();
        page.w.setTimeout(() => { page.answer = page.w.eval(stopScript); }, 40);
      } }, sent: true },
    { name: 'once accepted', options: atStatus('accepted'), sent: true },
  ];
  const posts = (p) => p.requests.filter((r) => r.method === 'POST' && /\/conversation$/.test(r.url)).length;
  for (const c of cases) {
    const p = chatgptPage(Object.assign({ answer: sse(snapshot('Rome is lovely.'), 'data: [DONE]') }, c.options));
    if (c.busy) p.showStop();
    start(p, {});
    if (c.busy) {
      await runUntil(p, reported(p, 'prompt_ready'));
      await advance(p, 1000);
      p.answer = p.w.eval(stopScript);
      p.showSend();
    }
    await drain(p);
    assert.ok(p.answer, `${c.name}: the stop ran`);
    assert.equal(p.answer.sent, c.sent, c.name);
    assert.equal(p.clicks, c.sent ? 1 : 0, `${c.name}: clicks`);
    assert.equal(posts(p), c.sent ? 1 : 0, `${c.name}: requests`);
  }
});

// The accept deadline passed while the page's send control stayed disabled: the watchdog's
// snippet ends the attempt in the page, and the control coming back later sends nothing.
test('a send ended by the accept deadline never presses send when the control comes back', async () => {
  const deadline = renderTool('bridge', 'orv_render_pending_bridge')('cancel', ATTEMPT);
  const p = chatgptPage();
  p.showStop();
  start(p, {});
  await runUntil(p, reported(p, 'prompt_ready'));
  await advance(p, 8000);
  p.w.eval(deadline);
  p.showSend();
  await drain(p);
  assert.equal(p.clicks, 0);
  assert.equal(statuses(p).at(-1), 'prompt_ready', 'no word after the deadline');
  assert.equal(finishes(p).length + failures(p).length, 0);
  assert.equal(p.w.fetch, p.pageFetchBefore);
});

test('the press is noted natively before the click; a send no longer awaited or left unnoted presses nothing', async () => {
  const cases = [
    { name: 'noted', clickNoted: true, clicks: 1, failure: undefined },
    { name: 'no longer awaited', clickNoted: false, clicks: 0, failure: undefined },
    { name: 'not stored', clickNoted: () => { throw new Error('database is locked'); }, clicks: 0,
      failure: 'Orvanel could not note this send before pressing ChatGPT\u2019s send button, so nothing was sent. ' +
               'Your message is safe locally; retry when ready. (database is locked)' },
  ];
  for (const c of cases) {
    const p = chatgptPage({ clickNoted: c.clickNoted, onClick: (page) => {
      page.notedFirst = page.calls.some((call) => call.command === 'note_provider_send_click');
      page.commit();
    } });
    start(p, { message: 'Which tram?' });
    await runUntil(p, () => p.calls.some((call) => call.command === 'note_provider_send_click'));
    await runUntil(p, () => p.clicks > 0 || ended(p), 30000);
    assert.equal(p.clicks, c.clicks, c.name);
    assert.deepEqual(p.calls.find((call) => call.command === 'note_provider_send_click').args,
                     { threadId: 'thread_1', service: 'chatgpt', attemptId: ATTEMPT }, c.name);
    if (c.clicks) assert.equal(p.notedFirst, true, 'the note is answered before the click');
    else {
      await drain(p);
      assert.equal(statuses(p).at(-1), 'prompt_ready', c.name + ': no word after the refusal');
      assert.equal(failures(p)[0], c.failure, c.name);
      assert.equal(p.w.fetch, p.pageFetchBefore, c.name);
    }
  }
});

// The page's own request names the user's message by the provider's id: that id is noted
// natively before the request is let go, so a kill from then on leaves the evidence of which
// conversation is the send's. A note the native side refuses holds the request back no longer.
test("the message id the send's request carries is noted before the request leaves", async () => {
  for (const refused of [false, true]) {
    let notedFirst = null;
    const p = chatgptPage({
      answer: () => {
        notedFirst = p.calls.some((c) => c.command === 'note_provider_send_click' && c.args.messageId === 'u-2');
        return sse(snapshot('Take the 28.'), 'data: [DONE]');
      },
      clickNoted: () => {
        const last = p.calls.at(-1);
        if (refused && last.args.messageId) throw new Error('That message belongs to another send; nothing was noted.');
        return true;
      },
    });
    start(p, {});
    await runUntil(p, () => ended(p));
    const notes = p.calls.filter((c) => c.command === 'note_provider_send_click').map((c) => c.args);
    assert.deepEqual(notes, [
      { threadId: 'thread_1', service: 'chatgpt', attemptId: ATTEMPT },
      { threadId: 'thread_1', service: 'chatgpt', attemptId: ATTEMPT, messageId: 'u-2' },
    ]);
    assert.equal(notedFirst, true);
    assert.equal(p.requests.filter((r) => r.method === 'POST' && /conversation$/.test(r.url)).length, 1);
    assert.deepEqual(finishes(p).map((f) => f.assistantText), ['Take the 28.']);
    assert.equal(Boolean(stage(p, 'sent_message_not_noted')), refused);
  }
});
