// The cancel scripts and the ChatGPT edit script in jsdom pages that imitate what they rely on
// of the provider pages: ChatGPT's `[data-message-author-role]` messages inside `article`s, the
// hover toolbar's edit button, the inline edit field with Cancel and Send, and the stop button
// shown while a reply streams. The scripts are built by the program's own C++
// (orv_render_followup_scripts). Timers are the test's: time moves only when the test says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain, providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

const render = renderTool('bridge', 'orv_render_followup_scripts');

const CONVERSATION = `
<main>
  <article data-testid="conversation-turn-1">
    <div data-message-author-role="user" data-message-id="m-u1"><div class="whitespace-pre-wrap">Plan three
      days in   Rome</div></div>
    <div class="toolbar"><button aria-label="Copy">c</button><button aria-label="Edit message">e</button></div>
  </article>
  <article data-testid="conversation-turn-2">
    <div data-message-author-role="assistant" data-message-id="m-a1"><div class="markdown">Day 1: the Forum.</div></div>
  </article>
  <article data-testid="conversation-turn-3">
    <div data-message-author-role="user" data-message-id="m-u2"><div class="whitespace-pre-wrap">Plan three days in Rome with kids</div></div>
    <div class="toolbar"><button aria-label="Copy">c</button><button aria-label="Edit message">e</button></div>
  </article>
  <article data-testid="conversation-turn-4">
    <div data-message-author-role="assistant" data-message-id="m-a2"><div class="markdown">Day 1: gelato.</div></div>
  </article>
</main>
<form id="composer"><div id="prompt-textarea" contenteditable="true"></div>
  <button data-testid="send-button" aria-label="Send prompt" type="button">send</button></form>`;

function makePage(body, options = {}) {
  // A page of the shared kit on the test's clock; its calls are kept with the time of each.
  const timed = [];
  const page = providerPage({
    url: 'https://chatgpt.com/c/conv-1', html: body, now: 0, timers: 'clock',
    invoke: options.invoke !== false && 'public',
    answer: (command, args) => { timed.push([command, plain(args), page.clock.now]); return null; },
  });
  const { w } = page;
  Object.assign(page, { d: w.document, calls: timed, clicks: [], submitted: [] });
  w.document.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (b) page.clicks.push(b.getAttribute('aria-label') || b.getAttribute('data-testid') || b.textContent);
  }, true);
  return page;
}

async function flush() {
  for (let i = 0; i < 6; i++) await new Promise((resolve) => setImmediate(resolve));
}

// Fires timers in time order until `until` holds or no timer is due by `limit` ms.
async function run(page, until = () => false, limit = 400000) {
  for (;;) {
    await flush();
    if (until()) return true;
    page.timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
    if (!page.timers.length || page.timers[0].at > limit) return false;
    const t = page.timers.shift();
    page.clock.now = Math.max(page.clock.now, t.at);
    t.fn();
  }
}

// ---- The cancel scripts ----------------------------------------------------------------------

function cancel(page, service, attemptId) {
  page.w.eval(render({ script: 'cancel', service, attemptId }));
}

const STOP_PAGE = (attrs) => `<form><div id="prompt-textarea"></div>
  <button aria-label="Copy">c</button><button data-testid="stop-button" ${attrs}>stop</button></form>`;

test('the ChatGPT cancel marks the attempt and clicks the shown stop control', () => {
  const page = makePage(STOP_PAGE(''));
  cancel(page, 'chatgpt', 'bridge_attempt_1_abc');
  cancel(page, 'chatgpt', 'bridge_attempt_1_abc');
  assert.deepEqual([...page.w.__orvanelCanceledBridgeAttempts], ['bridge_attempt_1_abc']);
  assert.deepEqual(page.clicks, ['stop-button', 'stop-button']);
});

test('without an attempt id nothing joins the set, and the stop control is still clicked', () => {
  const page = makePage(STOP_PAGE(''));
  page.w.__orvanelCanceledBridgeAttempts = new page.w.Set(['earlier']);
  cancel(page, 'chatgpt', null);
  assert.deepEqual([...page.w.__orvanelCanceledBridgeAttempts], ['earlier']);
  assert.deepEqual(page.clicks, ['stop-button']);
});

test('the other stop controls: a label, then a text; a disabled or missing one is not clicked', () => {
  for (const [body, clicks] of [
    ['<button aria-label="Copy">c</button><button aria-label="Stop streaming">x</button>', ['Stop streaming']],
    ['<button>Copy</button><button> Stop </button>', [' Stop ']],
    [STOP_PAGE('disabled'), []],
    ['<button aria-label="Send prompt">s</button>', []],
  ]) {
    const page = makePage(body);
    cancel(page, 'chatgpt', 'a1');
    assert.deepEqual(page.clicks, clicks, body);
    assert.ok(page.w.__orvanelCanceledBridgeAttempts.has('a1'));
  }
});

test('the Claude cancel only marks the attempt', () => {
  const page = makePage(STOP_PAGE(''));
  cancel(page, 'claude', 'bridge_attempt_2');
  assert.ok(page.w.__orvanelCanceledBridgeAttempts.has('bridge_attempt_2'));
  assert.deepEqual(page.clicks, []);
});

// ---- The ChatGPT edit script -----------------------------------------------------------------

// The page's edit behaviour: the edit button swaps the message for an edit field whose value a
// framework tracks on the element itself (a plain `ta.value = x` goes unnoticed, as in React);
// Send submits what the framework saw, shows the stop button and streams for `streamMs`.
function chatgptPage(options = {}) {
  const page = makePage(options.body || CONVERSATION, options);
  const { d, w } = page;
  d.querySelectorAll('button[aria-label="Edit message"]').forEach((button) => {
    if (options.noEditField) return;
    button.addEventListener('click', () => {
      const article = button.closest('article');
      const message = article.querySelector('[data-message-author-role="user"]');
      const field = d.createElement('div');
      field.innerHTML = '<div class="grid"><textarea></textarea></div>' +
        '<div class="flex"><button class="btn-secondary">Cancel</button>' +
        (options.noSend ? '' : '<button class="btn-primary">Send</button>') + '</div>';
      const ta = field.querySelector('textarea');
      const proto = Object.getOwnPropertyDescriptor(w.HTMLTextAreaElement.prototype, 'value');
      proto.set.call(ta, message.textContent);
      let seen = ta.value;
      Object.defineProperty(ta, 'value', {
        get() { return proto.get.call(this); },
        set(v) { seen = v; proto.set.call(this, v); },
        configurable: true,
      });
      ta.addEventListener('input', () => {
        if (ta.value === seen) return;  // no change that the framework can see
        seen = ta.value;
        page.framework = seen;
      });
      message.replaceWith(field);
      const send = field.querySelector('.btn-primary');
      if (send) {
        send.addEventListener('click', () => {
          page.submitted.push(page.framework);
          if (options.streamMs === undefined) return;
          const stop = d.createElement('button');
          stop.setAttribute('data-testid', 'stop-button');
          stop.setAttribute('aria-label', 'Stop streaming');
          d.getElementById('composer').appendChild(stop);
          w.setTimeout(() => stop.remove(), options.streamMs);
        });
      }
    });
  });
  return page;
}

function edit(page, values) {
  page.w.eval(render(Object.assign({ script: 'edit', threadId: 'thread_1', oldText: '',
                                     newText: 'Plan four days in Rome', nodeId: null,
                                     conversationId: 'conv-1' }, values)));
}

const reports = (page) => page.calls.filter(([c]) => c !== 'debug_log').map(([c, a]) => [c, a]);

test('an edit by node id submits the new text, then reports the regenerated reply', async () => {
  const page = chatgptPage({ streamMs: 9000 });
  edit(page, { nodeId: 'm-u1', oldText: 'something else entirely' });
  await run(page, () => reports(page).length === 2);
  assert.deepEqual(page.submitted, ['Plan four days in Rome']);
  assert.deepEqual(reports(page), [
    ['report_edit_status', { threadId: 'thread_1', ok: true, message: 'edit submitted' }],
    ['report_edit_regenerated', { threadId: 'thread_1' }],
  ]);
  // The first article's field replaced its message; the later message is untouched.
  assert.equal(page.d.querySelectorAll('textarea').length, 1);
  assert.ok(page.d.querySelector('[data-message-id="m-u2"]'));
  // Reported once streaming had ended, not before.
  const regenerated = page.calls.find(([c]) => c === 'report_edit_regenerated')[2];
  assert.ok(regenerated >= 120 + 350 + 250 + 9000 && regenerated <= 120 + 350 + 250 + 9500, regenerated);
  assert.deepEqual(page.calls.find(([c]) => c === 'debug_log')[1],
                   { message: '[edit-bridge] edit submitted' });
});

// Words alone never pick the message: two messages may share them, and the page may show a
// conversation the edit is not for.
test('a message is found by its id, else by its place from the end with its words checked', async () => {
  const NOT_FOUND = 'Could not find that message in ChatGPT to edit.';
  for (const [values, edited] of [
    [{ nodeId: 'm-gone', oldText: 'Plan three days in Rome' }, NOT_FOUND],  // no fall-back to words
    [{ oldText: 'Plan three days in Rome' }, NOT_FOUND],                    // no id, no place
    [{ oldText: '' }, NOT_FOUND],
    [{ position: 1, oldText: '  Plan three days\nin Rome ' }, 'm-u1'],
    [{ position: 0, oldText: 'Plan three days in Rome' }, NOT_FOUND],      // the words of another place
    [{ position: 0, oldText: 'Plan three days in Rome with kids' }, 'm-u2'],
    [{ position: 2, oldText: 'Plan three days in Rome' }, NOT_FOUND],
  ]) {
    const label = JSON.stringify(values);
    const page = chatgptPage();
    edit(page, values);
    await run(page, () => reports(page).length >= 1);
    if (edited === NOT_FOUND) {
      assert.deepEqual(reports(page), [['report_edit_status', { threadId: 'thread_1', ok: false, message: NOT_FOUND }]], label);
      assert.deepEqual(page.submitted, [], label);
      assert.equal(page.d.querySelectorAll('textarea').length, 0, label);
    } else {
      assert.equal(page.d.querySelector(`[data-message-id="${edited}"]`), null, label);
      assert.deepEqual(page.submitted, ['Plan four days in Rome'], label);
    }
  }
});

test('the edit acts only in its own conversation, and waits for the messages of a page just loaded', async () => {
  for (const url of ['https://chatgpt.com/c/conv-2', 'https://chatgpt.com/']) {
    const page = chatgptPage();
    page.w.history.replaceState(null, '', url);
    edit(page, { nodeId: 'm-u1' });
    await run(page);
    assert.deepEqual(reports(page), [['report_edit_status', { threadId: 'thread_1', ok: false,
      message: 'ChatGPT shows another conversation than this thread\'s. Nothing was edited; try again.' }]], url);
    assert.deepEqual(page.clicks, [], url);
  }

  const page = chatgptPage();
  const main = page.d.querySelector('main');
  const kept = Array.from(main.children);
  kept.forEach((node) => node.remove());
  page.w.setTimeout(() => kept.forEach((node) => main.appendChild(node)), 3000);
  edit(page, { nodeId: 'm-u2' });
  await run(page, () => reports(page).length >= 1);
  assert.deepEqual(reports(page), [['report_edit_status', { threadId: 'thread_1', ok: true, message: 'edit submitted' }]]);
  assert.deepEqual(page.submitted, ['Plan four days in Rome']);
});

test('no stop control after the click: regenerated after the 32nd poll', async () => {
  const page = chatgptPage();
  edit(page, { nodeId: 'm-u2' });
  await run(page, () => reports(page).length === 2);
  const submittedAt = 120 + 350 + 250;
  assert.equal(page.calls.find(([c]) => c === 'report_edit_regenerated')[2], submittedAt + 32 * 500);
});

test('each failure is one edit-status with ok false and its text', async () => {
  const cases = [
    [{ body: '<main><div data-message-author-role="assistant">hi</div></main>' }, {},
     'This conversation has no editable messages open in ChatGPT (it may have been deleted in ChatGPT).'],
    [{}, { oldText: 'Plan a week in Oslo' }, 'Could not find that message in ChatGPT to edit.'],
    [{ body: '<article><div data-message-author-role="user">Hello</div><button aria-label="Copy">c</button></article>' },
     { oldText: 'Hello', position: 0 }, 'Could not find the edit control in ChatGPT.'],
    [{ noEditField: true }, { nodeId: 'm-u1' }, 'ChatGPT did not open an edit field.'],
    [{ noSend: true }, { nodeId: 'm-u1' }, 'Could not find the Send button in the edit field.'],
  ];
  for (const [options, values, message] of cases) {
    const page = chatgptPage(options);
    edit(page, values);
    await run(page);
    assert.deepEqual(reports(page), [['report_edit_status', { threadId: 'thread_1', ok: false, message }]],
                     message);
    assert.deepEqual(page.submitted, []);
  }
});

test('an exception after the click is reported in place of the regeneration', async () => {
  const page = chatgptPage();
  edit(page, { nodeId: 'm-u1' });
  await run(page, () => reports(page).length === 1);
  page.d.querySelectorAll = () => { throw new Error('detached'); };
  page.d.querySelector = page.d.querySelectorAll;
  await run(page);
  assert.deepEqual(reports(page), [
    ['report_edit_status', { threadId: 'thread_1', ok: true, message: 'edit submitted' }],
    ['report_edit_status', { threadId: 'thread_1', ok: false, message: 'Edit error: detached' }],
  ]);
});

test('a page without an invoke function makes the edit all the same and reports nothing', async () => {
  const page = chatgptPage({ invoke: false });
  edit(page, { nodeId: 'm-u1' });
  await run(page);
  assert.deepEqual(page.submitted, ['Plan four days in Rome']);
  assert.deepEqual(page.calls, []);
});
