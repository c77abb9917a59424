"""An edit belongs to its thread too: after a send in A, B's message edited and saved edits B's
conversation, and A's stays as it was, though the page stood on A."""
import json
import time
import unittest

import test_threads
from send_driver import CHATGPT, MAIN
from test_send_threads import CONV_A, CONV_B, SendThreadsCase, type_and_enter


class EditInAnotherThreadTest(SendThreadsCase):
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


if __name__ == "__main__":
    unittest.main()
