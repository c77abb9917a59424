"""A send belongs to its thread, in the real program: a message sent from thread A's composer
streams while thread B is open, Enter in B neither sends nor stops it, and back in A the reply
is stored and shown with Stop gone; then both composers send again."""
import json
import time

import harness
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
          bubbles: document.querySelectorAll('#turn-list [data-pending-assistant]').length,
          streamed: Array.from(document.querySelectorAll('#turn-list article.turn-assistant:not(.turn-pending)'))
            .some(function (a) { return a.textContent.indexOf('Fixture reply to:') >= 0; })};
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


class SendThreadsCase(provider_fixture.ProviderTest):
    """Two stored ChatGPT threads, Alpha and Beta, each on a conversation of its own."""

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
        deadline = harness.deadline(30)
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


class SendThreadsTest(SendThreadsCase):
    def test_a_reply_streams_in_its_own_thread_while_another_is_open(self):
        self.store_alpha_and_beta()
        program, s = self.start_on_alpha()
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")

        # A's reply streams its first chunk, then waits until B has been tried.
        self.server.state.hold.clear()
        type_and_enter(program, "Question for Alpha")
        attempt = self.attempt_of(s, "thread_e2e_a", "Question for Alpha")
        s.wait_status(attempt, "streaming", timeout=60)
        # Until its first words show, a bubble says the reply is on its way; once they show, the
        # reply stands alone, with no thinking dots under it.
        sending = program.wait_for(MAIN, "var c = (function () {%s})(); return c.bubbles + (c.streamed ? 1 : 0) === 1 && c;"
                                   % COMPOSER)
        self.assertEqual((sending["label"], sending["stopping"]), ("■", True), sending)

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


if __name__ == "__main__":
    import unittest
    unittest.main()
