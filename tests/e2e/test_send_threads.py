"""A send belongs to its thread, in the real program: a message sent from thread A's composer
streams while thread B is open, Enter in B neither sends nor stops it, and back in A the reply
is stored and shown with Stop gone; then both composers send again."""
import json
import time

import provider_fixture
import test_threads
from provider_fixture import reply_for
from send_driver import CHATGPT, MAIN, Sender

CONV_A = "0e2e0000-aaaa-4222-8333-444455556666"
CONV_B = "0e2e0000-bbbb-4222-8333-444455556666"

COMPOSER = """
  var send = document.getElementById('composer-send');
  var input = document.getElementById('composer-input');
  return {title: document.getElementById('thread-title').textContent, label: send.textContent,
          stopping: send.classList.contains('is-stopping'), sendDisabled: send.disabled,
          inputDisabled: input.disabled, value: input.value,
          hint: document.getElementById('composer-hint').textContent,
          bubbles: document.querySelectorAll('#turn-list [data-pending-assistant]').length};
"""


def type_and_enter(program, text):
    """Types into the composer and presses Enter, as the keyboard does."""
    program.eval(MAIN, """
      var input = document.getElementById('composer-input');
      input.focus();
      input.value = %s;
      input.dispatchEvent(new Event('input', {bubbles: true}));
      input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
      return true;""" % json.dumps(text))


class SendThreadsTest(provider_fixture.ProviderTest):
    chunk_delay = 0.3

    def open_row(self, program, thread_id, title):
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;"
                     % json.dumps(thread_id))
        # The header changes at once, the transcript once the thread's turns are listed.
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === %s && "
                         "!!document.querySelector('#turn-list [data-turn-id=%s]');"
                         % (json.dumps(title), json.dumps(thread_id + "_0")))
        return program.eval(MAIN, COMPOSER)

    def start_on_alpha(self):
        """The program started on the stored threads, Alpha open, the ChatGPT page on A's
        conversation."""
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, test_threads.BOOTED)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Alpha' && "
                         "document.querySelectorAll('#turn-list article.turn').length >= 2;")
        program.navigate(CHATGPT, "/c/" + CONV_A)
        return program, s

    def attempt_of(self, s, thread_id, text):
        deadline = time.time() + 30
        while time.time() < deadline:
            rows = s.query("SELECT attempt_id FROM turns WHERE thread_id = ? AND role = 'user' AND "
                           "json_extract(content_raw_json, '$.text') = ?", thread_id, text)
            if rows:
                return rows[-1][0]
            time.sleep(0.2)
        raise AssertionError("no stored turn for %r" % text)

    def store_alpha_and_beta(self):
        now = int(time.time() * 1000)

        def fill(db):
            for thread_id, conv, title, updated in (("thread_e2e_a", CONV_A, "Alpha", now),
                                                    ("thread_e2e_b", CONV_B, "Beta", now - 1000)):
                db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                           " VALUES (?, 'chatgpt', ?, ?, ?, 'imported')", (thread_id, conv, title, updated))
                test_threads.add_turn(db, thread_id + "_0", thread_id, "user", "Hello " + title, updated - 2000)
                test_threads.add_turn(db, thread_id + "_1", thread_id, "assistant", "Hi from " + title, updated - 1000)

        test_threads.prepare_store(self, fill)

    def test_a_reply_streams_in_its_own_thread_while_another_is_open(self):
        self.store_alpha_and_beta()
        program, s = self.start_on_alpha()
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")

        # A's reply streams its first chunk, then waits until B has been tried.
        self.server.state.hold.clear()
        type_and_enter(program, "Question for Alpha")
        attempt = self.attempt_of(s, "thread_e2e_a", "Question for Alpha")
        s.wait_status(attempt, "streaming", timeout=60)
        sending = program.eval(MAIN, COMPOSER)
        self.assertEqual((sending["label"], sending["stopping"], sending["bubbles"]), ("■", True, 1))

        # Thread B while A's reply streams: no Stop, no bubble, a composer that says whose reply runs.
        in_b = self.open_row(program, "thread_e2e_b", "Beta")
        self.assertEqual((in_b["label"], in_b["stopping"], in_b["sendDisabled"], in_b["inputDisabled"], in_b["bubbles"]),
                         ("↑", False, True, False, 0), in_b)
        self.assertIn("still coming in \"Alpha\"", in_b["hint"])
        refused = program.output_mark()
        type_and_enter(program, "Draft for Beta")
        program.wait_output("[composer] not sent: a reply is still coming in another thread", since=refused)
        self.assertEqual(program.eval(MAIN, COMPOSER)["value"], "Draft for Beta", "nothing was sent from B")
        self.assertEqual(program.eval(CHATGPT, "return (window.__orvanelCanceledBridgeAttempts || new Set()).size;"), 0,
                         "nothing was stopped")
        self.assertNotIn("done", s.statuses(attempt))

        self.server.state.hold.set()
        s.wait_status(attempt, "done", timeout=90)
        self.assertEqual(s.reply_of(attempt), [reply_for("Question for Alpha")])
        freed = program.wait_for(MAIN, "var c = (function () {%s})(); return !c.sendDisabled && c;" % COMPOSER)
        self.assertEqual((freed["title"], freed["label"], freed["inputDisabled"], freed["value"]),
                         ("Beta", "↑", False, "Draft for Beta"), freed)
        self.assertNotIn("still coming", freed["hint"])

        # Back in A: the reply is stored and shown, Stop is gone.
        in_a = self.open_row(program, "thread_e2e_a", "Alpha")
        self.assertEqual((in_a["label"], in_a["stopping"], in_a["sendDisabled"], in_a["inputDisabled"], in_a["bubbles"]),
                         ("↑", False, False, False, 0), in_a)
        program.wait_for(MAIN, "return [...document.querySelectorAll('#turn-list article.turn-assistant')]"
                         ".some((t) => t.textContent.indexOf(%s) >= 0);" % json.dumps(reply_for("Question for Alpha")))

        # Both composers send again.
        type_and_enter(program, "Second for Alpha")
        second = self.attempt_of(s, "thread_e2e_a", "Second for Alpha")
        s.wait_status(second, "done", timeout=90)
        program.wait_for(MAIN, "return document.getElementById('composer-send').textContent === '↑';")
        self.open_row(program, "thread_e2e_b", "Beta")
        program.wait_for(MAIN, "return !document.getElementById('composer-send').disabled;")
        program.eval(MAIN, "document.getElementById('composer-input').value = ''; return true;")
        type_and_enter(program, "Draft for Beta")
        third = self.attempt_of(s, "thread_e2e_b", "Draft for Beta")
        s.wait_status(third, "done", timeout=90)
        self.assertEqual(s.reply_of(third), [reply_for("Draft for Beta")])
        self.assertEqual(self.server.state.texts("chatgpt"),
                         ["Question for Alpha", "Second for Alpha", "Draft for Beta"])
        path, colours = program.snapshot(MAIN, "send-threads.png")
        self.assertGreater(colours, 8, "workspace snapshot looks blank: " + path)

    def test_an_edit_in_another_thread_after_a_send_edits_that_threads_conversation(self):
        """Send in A; open B while A's reply streams (the page stays on A); once A's reply is
        in, edit B's message and save: B's conversation is edited, A's is untouched."""
        now = int(time.time() * 1000)
        # A's question contains B's message: words alone would pick A's.
        b_text, a_question, b_new = "Plan a trip", "Plan a trip for Alpha", "Plan a trip to Oslo"

        def fill(db):
            for thread_id, conv, title, updated, text in (
                    ("thread_e2e_a", CONV_A, "Alpha", now, "Hello Alpha"),
                    ("thread_e2e_b", CONV_B, "Beta", now - 1000, b_text)):
                db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                           " VALUES (?, 'chatgpt', ?, ?, ?, 'imported')", (thread_id, conv, title, updated))
                db.execute("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                           " created_at, sync_state, provider_node_id) VALUES (?, ?, 'user', '', ?, ?,"
                           " 'provider_imported', ?)",
                           (thread_id + "_0", thread_id, json.dumps({"sourceNodeId": "m-" + thread_id, "text": text},
                                                                    sort_keys=True), updated - 2000, "m-" + thread_id))
                test_threads.add_turn(db, thread_id + "_1", thread_id, "assistant", "Hi from " + title, updated - 1000)

        test_threads.prepare_store(self, fill)
        with self.server.state.lock:
            for thread_id, conv, text in (("thread_e2e_a", CONV_A, "Hello Alpha"), ("thread_e2e_b", CONV_B, b_text)):
                self.server.state.shown_messages[conv] = [{"role": "user", "id": "m-" + thread_id, "text": text},
                                                         {"role": "assistant", "id": "r-" + thread_id, "text": "Hi"}]
        program, s = self.start_on_alpha()
        program.wait_for(CHATGPT, "return document.querySelectorAll('[data-message-author-role=user]').length === 1;")

        self.server.state.hold.clear()
        type_and_enter(program, a_question)
        attempt = self.attempt_of(s, "thread_e2e_a", a_question)
        s.wait_status(attempt, "streaming", timeout=60)
        self.open_row(program, "thread_e2e_b", "Beta")
        self.server.state.hold.set()
        s.wait_status(attempt, "done", timeout=90)
        program.wait_for(MAIN, "return !document.getElementById('composer-send').disabled;")
        self.assertIn("/c/" + CONV_A, program.eval(CHATGPT, "return location.pathname;"), "the page stayed on A")

        # Edit B's message in the transcript and save.
        program.eval(MAIN, """
          var turn = document.querySelector('#turn-list [data-turn-id=thread_e2e_b_0]');
          var edit = Array.from(turn.querySelectorAll('button')).find(function (b) { return b.textContent === 'Edit'; });
          edit.click(); return true;""")
        program.wait_for(MAIN, "return !!document.querySelector('.turn-edit-input');", timeout=10)
        program.eval(MAIN, """
          var input = document.querySelector('.turn-edit-input');
          input.value = %s;
          input.dispatchEvent(new Event('input', {bubbles: true}));
          Array.from(document.querySelectorAll('.turn-edit-button')).find(function (b) {
            return b.textContent === 'Save'; }).click();
          return true;""" % json.dumps(b_new))
        program.wait_for(MAIN, "return document.getElementById('composer-hint').textContent.indexOf('Edit sent') === 0;",
                         timeout=60)
        with self.server.state.lock:
            edits = list(self.server.state.edits)
            a_messages = [m["text"] for m in self.server.state.shown_messages[CONV_A]]
        self.assertEqual(edits, [(CONV_B, "m-thread_e2e_b", b_new)], "B's conversation, B's message")
        self.assertEqual(a_messages, ["Hello Alpha", "Hi"], "A's conversation is untouched")
        self.assertIn("/c/" + CONV_B, program.eval(CHATGPT, "return location.pathname;"))
        self.assertEqual(program.eval(CHATGPT, "return [...document.querySelectorAll('[data-message-author-role=user]')]"
                                               ".map(function (m) { return m.textContent; });"), [b_new])
        stored = s.query("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE id = 'thread_e2e_b_0'")
        self.assertEqual(stored, [(b_new,)])
        self.assertEqual(self.server.state.texts("chatgpt"), [a_question], "the edit sent nothing new")

    def test_a_message_sent_as_its_thread_opens_holds_the_composer_until_its_reply_is_in(self):
        """The ChatGPT page shows B's conversation; opening B syncs it, which reloads that page,
        and Enter comes at once: the message goes to the page the reload brings, and the
        composer stays locked until the reply is in."""
        self.store_alpha_and_beta()
        program, s = self.start_on_alpha()
        program.navigate(CHATGPT, "/c/" + CONV_B)
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        # The document the reload replaces lingers a while before the load starts, as under load:
        # a send handed to it then would end with it.
        program.eval(CHATGPT, "window.addEventListener('beforeunload', function () {"
                     " var end = Date.now() + 3000; while (Date.now() < end) {} }); return true;")
        self.server.state.hold.clear()
        program.eval(MAIN, "window.__e2eNavigations = []; window.__ORVANEL__.event.listen('service-navigation',"
                     " function (m) { window.__e2eNavigations.push((m && m.payload || m).url); }); return true;")
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;"
                     % json.dumps("thread_e2e_b"))
        # Enter as soon as the sync has asked for the reload.
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Beta' && "
                         "window.__e2eNavigations.some(function (u) { return u.indexOf(%s) >= 0; });"
                         % json.dumps(CONV_B), timeout=30)
        type_and_enter(program, "Sent as Beta opens")
        attempt = self.attempt_of(s, "thread_e2e_b", "Sent as Beta opens")

        # The reply's first part is in and the rest held: its send runs in the page now shown.
        s.wait_status(attempt, "streaming", timeout=60)
        program.wait_for(CHATGPT, "return window.__orvanelProviderBridgeActive === true && "
                         "document.readyState === 'complete';", timeout=30)
        held = program.eval(MAIN, COMPOSER)
        self.assertEqual((held["title"], held["label"], held["inputDisabled"]), ("Beta", "■", True), held)
        self.server.state.hold.set()
        s.wait_status(attempt, "done", timeout=90)
        self.assertEqual(s.reply_of(attempt), [reply_for("Sent as Beta opens")])
        self.assertNotIn("stalled_after_accept", s.statuses(attempt))
        program.wait_for(MAIN, "return document.getElementById('composer-send').textContent === '↑';")
        self.assertEqual(self.server.state.texts("chatgpt"), ["Sent as Beta opens"])


if __name__ == "__main__":
    import unittest
    unittest.main()
