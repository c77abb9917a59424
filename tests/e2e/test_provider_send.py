"""Sends typed in the workspace reach the fixture provider pages, their streamed replies come
back and are stored; a stalled page fails the send after the (shortened) watchdog, and the
turn goes out again, once."""
import time

import harness
import provider_fixture
from provider_fixture import reply_for
from send_driver import CHATGPT, CLAUDE, MAIN, Sender

CONV = "0e2e0000-1111-4222-8333-444455556666"
CLAUDE_CONV = "7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60"


class ProviderSendTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = provider_fixture.ProviderServer()

    def setUp(self):
        super().setUp()
        with self.server.state.lock:
            self.server.state.received.clear()
        self.server.state.stall.clear()
        self.server.state.release.clear()

    def sender(self, extra_args=()):
        program = self.start(extra_args)
        return program, Sender(program, self.scratch.data_dir)

    def test_chatgpt_after_a_navigation_then_directly_then_a_new_chat(self):
        program, s = self.sender()
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": CONV,
                                                            "title": "Trip"})["id"]
        # The ChatGPT window shows its start page: the send hands over through a navigation.
        first = s.send(thread, "chatgpt", "Plan three days in Rome")
        s.wait_status(first, "done", timeout=60)
        self.assertEqual(s.send_answer(first), {"ok": True})
        statuses = s.statuses(first)
        self.assertEqual(statuses[0], "navigating")
        for word in ("sent", "started", "prompt_ready", "accepted", "done"):
            self.assertIn(word, statuses)
        self.assertLess(statuses.index("sent"), statuses.index("accepted"))
        turns = [e for e in s.events(first) if e["event"] == "provider-bridge-turn-streamed"]
        self.assertTrue(turns and turns[-1]["payload"]["is_final"])
        # The turn event comes before "done".
        events = s.events(first)
        last_turn = max(i for i, e in enumerate(events) if e["event"] == "provider-bridge-turn-streamed")
        self.assertLess(last_turn, [e["payload"].get("status") for e in events].index("done"))
        self.assertEqual(s.reply_of(first), [reply_for("Plan three days in Rome")])
        self.assertEqual(s.attempt_status(first), "local_final_pending_confirmation")
        self.assertIn("/c/" + CONV, program.windows()[CHATGPT]["url"])

        # The page shows the conversation now: a direct send.
        second = s.send(thread, "chatgpt", "And two more in Florence")
        s.wait_status(second, "done", timeout=60)
        self.assertNotIn("navigating", s.statuses(second))
        self.assertEqual(s.reply_of(second), [reply_for("And two more in Florence")])

        # A local thread starts a new chat and is bound to the conversation the page made.
        local = s.invoke("create_local_thread", {"service": "chatgpt", "title": "Fresh"})["id"]
        program.eval(CHATGPT, "location.href = '/'; return true;")
        program.wait_for(CHATGPT, "return location.pathname === '/' && !!document.getElementById('prompt-textarea');")
        third = s.send(local, "chatgpt", "Something new")
        s.wait_status(third, "done", timeout=60)
        remote = s.query("SELECT remote_thread_id FROM threads WHERE id = ?", local)[0][0]
        self.assertFalse(remote.startswith("local-"), remote)
        self.assertIn("/c/" + remote, program.windows()[CHATGPT]["url"])

        self.assertEqual(self.server.state.texts("chatgpt"),
                         ["Plan three days in Rome", "And two more in Florence", "Something new"])

    def test_claude(self):
        program, s = self.sender()
        program.wait_for(CLAUDE, harness.LOADED)
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "claude", "remoteThreadId": CLAUDE_CONV,
                                                            "title": "Plans"})["id"]
        attempt = s.send(thread, "claude", "Hello Claude")
        s.wait_status(attempt, "done", timeout=60)
        self.assertEqual(s.send_answer(attempt), {"ok": True})
        statuses = s.statuses(attempt)
        self.assertNotIn("sent", statuses)
        self.assertIn("streaming", statuses)
        partials = [e for e in s.events(attempt) if e["event"] == "provider-bridge-turn-streamed"
                    and not e["payload"]["is_final"]]
        self.assertTrue(partials)
        self.assertEqual(partials[0]["payload"]["turn"]["id"], attempt)
        self.assertEqual(s.reply_of(attempt), [reply_for("Hello Claude")])
        self.assertEqual(s.attempt_status(attempt), "local_final_pending_confirmation")
        self.assertEqual(self.server.state.texts("claude"), ["Hello Claude"])

    def test_a_stalled_page_fails_after_the_watchdog_and_the_turn_goes_out_again_once(self):
        # 60 s of the watchdog become 6 s.
        program, s = self.sender(extra_args=["--watchdog-per-mille=100"])
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": CONV,
                                                            "title": "Trip"})["id"]
        # The start page has a composer too: the dead click must be set on the conversation's.
        program.navigate(CHATGPT, "/c/" + CONV)
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        program.eval(CHATGPT, "window.__fixtureDeadClick = true; return true;")
        started = time.time()
        stalled = s.send(thread, "chatgpt", "Is anyone there?")
        s.wait_status(stalled, "stalled_before_accept", timeout=40)
        self.assertGreater(time.time() - started, 5)
        self.assertEqual(s.attempt_status(stalled), "failed")
        self.assertEqual(s.user_turn_state(stalled), "provider_abandoned")
        # The page's own script gives up too; then the retry goes out.
        s.wait_status(stalled, "failed", timeout=60)
        program.eval(CHATGPT, "window.__fixtureDeadClick = false; return true;")
        retry = s.send(thread, "chatgpt", "Is anyone there?")
        s.wait_status(retry, "done", timeout=60)
        self.assertEqual(s.reply_of(retry), [reply_for("Is anyone there?")])
        self.assertEqual(s.attempt_status(stalled), "failed")
        self.assertEqual(self.server.state.texts("chatgpt"), ["Is anyone there?"])

        # A Claude completion that never answers fails the same way.
        program.wait_for(CLAUDE, harness.LOADED)
        cthread = s.invoke("upsert_cached_thread_metadata", {"service": "claude", "remoteThreadId": CLAUDE_CONV,
                                                             "title": "Plans"})["id"]
        self.server.state.stall.add("claude")
        hung = s.send(cthread, "claude", "Hello?")
        s.wait_status(hung, "stalled_before_accept", timeout=40)
        self.assertEqual(s.user_turn_state(hung), "provider_abandoned")
        self.server.state.stall.clear()
        self.server.state.release.set()
        again = s.send(cthread, "claude", "Hello?")
        s.wait_status(again, "done", timeout=60)
        self.assertEqual(s.reply_of(again), [reply_for("Hello?")])
