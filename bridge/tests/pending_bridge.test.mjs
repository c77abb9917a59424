// The resume script of a send handed over through a navigation, and the snippets that leave
// and drop the pending send, in a jsdom ChatGPT page. The texts are the program's own
// (orv_render_pending_bridge). Timers are the test's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { heldTimers, providerPage, renderTool, settle } from '../../scripts/tests/page_kit.mjs';

const render = renderTool('bridge', 'orv_render_pending_bridge');
const CONV = '6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6';
const ATTEMPT = 'bridge_attempt_1765843200000_k3x9qz';

const pending = (extra = {}) => Object.assign({
  threadId: 'thread_1', service: 'chatgpt', message: 'Plan three days in Rome', attachmentCount: 2,
  attemptId: ATTEMPT, localUserTurnId: 'turn_u1', targetRemoteThreadId: CONV,
}, extra);

// One tab: documents come and go (each a page of the shared kit), the session storage stays.
function tab() {
  const storage = new Map();
  const pages = [];
  let held = null;
  const open = (url) => {
    const p = providerPage({ url });
    const w = p.w;
    Object.defineProperty(w, 'sessionStorage', { value: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    } });
    held = heldTimers(w);
    pages.push(p);
    return w;
  };
  return {
    storage, open,
    get calls() { return pages.flatMap((p) => p.calls); },
    get errors() { return pages.flatMap((p) => p.errors); },
    // The load, then the script the finished load gets, then the delayed call.
    async load(url) {
      const w = open(url);
      if (w.document.readyState !== 'complete') {
        await new Promise((r) => w.addEventListener('load', r, { once: true }));
      }
      w.eval(render('resume'));
      await new Promise((r) => setImmediate(r));
      return w;
    },
    async fire() {
      const delays = held.fire();
      await settle(4);
      return delays;
    },
  };
}

test('the pending send goes out once, 900 ms after its conversation loaded, with what it left', async () => {
  const t = tab();
  const before = t.open('https://chatgpt.com/');
  before.eval(render('store', JSON.stringify(pending())));
  assert.ok(t.storage.has('__orvanelPendingBridge'));

  // Another page of the tab first: the item waits.
  await t.load('https://chatgpt.com/c/other-conversation');
  assert.deepEqual(await t.fire(), []);
  assert.ok(t.storage.has('__orvanelPendingBridge'));

  await t.load(`https://chatgpt.com/c/${CONV}?model=auto`);
  assert.ok(!t.storage.has('__orvanelPendingBridge'), 'removed before the call');
  assert.deepEqual(await t.fire(), [900]);
  assert.deepEqual(t.calls, [{ command: 'send_message_via_provider', args: {
    threadId: 'thread_1', service: 'chatgpt', message: 'Plan three days in Rome', attachmentCount: 2,
    attemptId: ATTEMPT, localUserTurnId: 'turn_u1' } }]);

  // A reload of the same conversation sends nothing again.
  await t.load(`https://chatgpt.com/c/${CONV}`);
  await t.fire();
  assert.equal(t.calls.length, 1);
});

test('a payload without its message text never goes out; one that is not JSON stays and is logged', async () => {
  const t = tab();
  t.storage.set('__orvanelPendingBridge', JSON.stringify(pending({ message: '' })));
  await t.load(`https://chatgpt.com/c/${CONV}`);
  await t.fire();
  assert.equal(t.calls.length, 0);
  assert.ok(t.storage.has('__orvanelPendingBridge'));

  t.storage.set('__orvanelPendingBridge', '{not json');
  await t.load(`https://chatgpt.com/c/${CONV}`);
  await t.fire();
  assert.equal(t.calls.length, 0);
  assert.equal(t.errors[0][0], '[Orvanel] pending provider bridge crashed');
});

// A Stop while the conversation is still loading: the front end has put the message back
// into the composer, so the pending send must never go out (before, it went out on load).
// Both the snippet of a refused hand-off and the Stop button's own script (which lands in the
// document being left while the page still navigates).
for (const snippet of ['cancel', 'stop']) {
  test(`a ${snippet} before the hand-over page has loaded drops the pending send of that attempt only`, async () => {
    const t = tab();
    const old = t.open('https://chatgpt.com/');
    old.eval(render('store', JSON.stringify(pending())));
    old.eval(render(snippet, ATTEMPT));
    assert.ok(!t.storage.has('__orvanelPendingBridge'));
    await t.load(`https://chatgpt.com/c/${CONV}`);
    await t.fire();
    assert.equal(t.calls.length, 0);

    // Another attempt's pending send stays.
    const again = t.open('https://chatgpt.com/');
    again.eval(render('store', JSON.stringify(pending({ attemptId: 'bridge_attempt_2_zz' }))));
    again.eval(render(snippet, ATTEMPT));
    assert.ok(t.storage.has('__orvanelPendingBridge'));
  });
}

test('a pending send left too long ago is dropped unsent; one still in time goes out', async () => {
  const t = tab();
  t.storage.set('__orvanelPendingBridge', JSON.stringify(pending({ expiresAt: Date.now() - 1 })));
  await t.load(`https://chatgpt.com/c/${CONV}`);
  await t.fire();
  assert.equal(t.calls.length, 0);
  assert.ok(!t.storage.has('__orvanelPendingBridge'));

  // Even on another conversation's page, where it would only wait.
  t.storage.set('__orvanelPendingBridge', JSON.stringify(pending({ expiresAt: Date.now() - 1 })));
  await t.load('https://chatgpt.com/c/other-conversation');
  assert.ok(!t.storage.has('__orvanelPendingBridge'));

  t.storage.set('__orvanelPendingBridge', JSON.stringify(pending({ expiresAt: Date.now() + 60000 })));
  await t.load(`https://chatgpt.com/c/${CONV}`);
  await t.fire();
  assert.equal(t.calls.length, 1);
});

test('a stop in the 900 ms between the load and the call keeps the send from going out', async () => {
  const t = tab();
  t.storage.set('__orvanelPendingBridge', JSON.stringify(pending()));
  const w = await t.load(`https://chatgpt.com/c/${CONV}`);
  w.eval(render('cancel', ATTEMPT));
  await t.fire();
  assert.equal(t.calls.length, 0);
  assert.ok(w.__orvanelCanceledBridgeAttempts.has(ATTEMPT));
});

test('values reach the store snippet only as literals', () => {
  const t = tab();
  const w = t.open('https://chatgpt.com/');
  const hostile = pending({ message: "');alert(1);//</script>\u2028`${x}`" });
  w.eval(render('store', JSON.stringify(hostile)));
  assert.deepEqual(JSON.parse(t.storage.get('__orvanelPendingBridge')), hostile);
});
