"""A stop ends a ChatGPT send while its reply streams, and a failed send is retried through the
guard and retired, so the fixture service receives the message once."""

import harness
import provider_fixture
from provider_fixture import reply_for
from send_driver import CHATGPT, Sender

CONV = "0e2e0000-1111-4222-8333-444455556666"
NOT_RETRYABLE = ("That message is no longer in a retryable state. Orvanel kept the current "
                 "conversation unchanged.")
SUPERSEDE_REFUSED = "Retry replacement validation failed; the original message was preserved."


class RetryStopTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = provider_fixture.ProviderServer()

    def setUp(self):
        super().setUp()
        with self.server.state.lock:
            self.server.state.received.clear()
        self.server.state.chunk_delay = 0.12

    def open_conversation(self, extra_args=()):
        program = self.start(extra_args)
        s = Sender(program, self.scratch.data_dir)
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": CONV,
                                                            "title": "Trip"})["id"]
        # A relative address needs the fixture page loaded first (not the window's first blank page),
        # and the composer must be the conversation page's, not the one being left.
        program.wait_for(CHATGPT, "return location.protocol.indexOf('http') === 0 && document.readyState === 'complete';")
        program.eval(CHATGPT, "location.href = '/c/%s'; return true;" % CONV)
        program.wait_for(CHATGPT, "return location.pathname === '/c/%s' && !!document.getElementById('prompt-textarea');"
                         % CONV)
        return program, s, thread

    def refused(self, s, command, args):
        try:
            s.invoke(command, args)
        except AssertionError as e:
            return str(e).split("failed: ", 1)[1]
        self.fail("%s was not refused" % command)

    def user_turn_id(self, s, attempt):
        return s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", attempt)[0][0]

    def test_stop_ends_a_streaming_send(self):
        program, s, thread = self.open_conversation()
        self.server.state.chunk_delay = 1.5
        ended = self.server.state.ended
        attempt = s.send(thread, "chatgpt", "Tell me a long story")
        s.wait_status(attempt, "streaming", timeout=60)
        # The answer: the message had gone out, so nothing is given back to send again.
        self.assertIs(s.invoke("stop_provider_generation", {"service": "chatgpt", "attemptId": attempt}), True)
        # The service finishes its reply, but the page's script has given up on it. Once the
        # service has ended it, a call of the page goes the way its reports go, after them.
        self.server.state.wait_replies_ended(ended + 1)
        self.assertIn("ok", program.invoke(CHATGPT, "debug_log", {"message": "[e2e] the reply has ended"}))
        statuses = s.statuses(attempt)
        self.assertNotIn("stream_final", statuses)
        self.assertNotIn("done", statuses)
        self.assertEqual(s.reply_of(attempt), [])
        # A stopped send ends as stopped: no watchdog fails it, and its message is not offered
        # for a retry.
        self.assertEqual(s.attempt_status(attempt), "stopped")
        self.assertNotIn(self.user_turn_id(s, attempt), s.invoke("list_failed_turn_ids", {"threadId": thread}))
        self.assertEqual(program.eval(CHATGPT, "return [...(window.__orvanelCanceledBridgeAttempts || [])];"),
                         [attempt])

    def test_a_failed_send_is_retried_once(self):
        program, s, thread = self.open_conversation(extra_args=["--watchdog-per-mille=100"])
        program.eval(CHATGPT, "window.__fixtureDeadClick = true; return true;")
        failed = s.send(thread, "chatgpt", "Is anyone there?")
        s.wait_status(failed, "stalled_before_accept", timeout=40)
        s.wait_status(failed, "failed", timeout=60)
        old_turn = self.user_turn_id(s, failed)
        self.assertIn(old_turn, s.invoke("list_failed_turn_ids", {"threadId": thread}))
        record = s.invoke("validate_retry_turn", {"threadId": thread, "turnId": old_turn})
        self.assertEqual(record, {"thread_id": thread, "turn_id": old_turn, "service": "chatgpt",
                                  "remote_thread_id": CONV, "attempt_id": failed})

        program.eval(CHATGPT, "window.__fixtureDeadClick = false; return true;")
        retry = s.send(thread, "chatgpt", "Is anyone there?")
        s.wait_status(retry, "accepted", timeout=60)
        new_turn = self.user_turn_id(s, retry)
        self.assertIsNone(s.invoke("supersede_retry_turn", {"originalTurnId": old_turn,
                                                            "replacementTurnId": new_turn}))
        s.wait_status(retry, "done", timeout=60)
        self.assertEqual(s.reply_of(retry), [reply_for("Is anyone there?")])
        self.assertEqual(s.attempt_status(failed), "superseded")
        self.assertEqual(s.query("SELECT sync_state FROM turns WHERE id = ?", old_turn)[0][0], "retry_superseded")

        # The retired turn can be neither listed, nor retried, nor retired again.
        self.assertNotIn(old_turn, s.invoke("list_failed_turn_ids", {"threadId": thread}))
        self.assertEqual(self.refused(s, "validate_retry_turn", {"threadId": thread, "turnId": old_turn}),
                         NOT_RETRYABLE)
        self.assertEqual(self.refused(s, "supersede_retry_turn", {"originalTurnId": old_turn,
                                                                  "replacementTurnId": new_turn}),
                         SUPERSEDE_REFUSED)
        self.assertEqual(self.server.state.texts("chatgpt"), ["Is anyone there?"])
        self.assertEqual(program.eval(CHATGPT, """
            return [...document.querySelectorAll('[data-message-author-role="user"]')]
              .filter((m) => m.textContent.includes('Is anyone there?')).length;"""), 1)
