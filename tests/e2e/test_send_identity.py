"""A send's reply and its conversation are known by the send's own ids, never by words alike: a
reply that equals, starts with or holds an earlier reply of its thread is stored whole, and a
message that never reached the provider (a Stop after the press on a page that ignored its
click, a New Chat cut off after its press) is offered again once the provider's own copy or
list shows it never arrived, also when the user typed the same words in the provider window."""
import json
import time

import harness
import provider_fixture
import test_send_recovery
import test_threads
from send_driver import CHATGPT, MAIN, Sender
from test_send_recovery import FRESH, FRESH_ROW, RETRY_OFFERED, USER_TEXTS
from test_send_threads import COMPOSER, type_and_enter

CONV = "0e2e0000-1d1d-4222-8333-444455556666"
OLD = "0e2e0000-01d0-4222-8333-444455556666"
THREAD = "thread_e2e_identity"
NOT_ARRIVED = "This message never reached the provider. Send it again when ready."
DEAD_CLICK = "window.__fixtureDeadClick = true; return true;"


class Store:
    """What the store holds of the sends, read as the test needs it."""

    def __init__(self, s):
        self.s = s

    def attempt_of(self, thread, text, timeout=60):
        deadline = harness.deadline(timeout)
        while time.time() < deadline:
            rows = self.s.query("SELECT attempt_id, id FROM turns WHERE thread_id = ? AND role = 'user' AND "
                                "json_extract(content_raw_json, '$.text') = ?", thread, text)
            if rows:
                return rows[-1]
            time.sleep(0.2)
        raise AssertionError("no stored turn for %r" % text)

    def wait_clicked(self, attempt, timeout=60):
        deadline = harness.deadline(timeout)
        while not self.s.query("SELECT 1 FROM send_attempts WHERE id = ? AND clicked_at IS NOT NULL", attempt):
            if time.time() > deadline:
                raise AssertionError("the press of %s was never noted" % attempt)
            time.sleep(0.1)

    def attempt(self, attempt):
        return self.s.query("SELECT status, last_error FROM send_attempts WHERE id = ?", attempt)[0]


class MuseumThread(provider_fixture.ProviderTest):
    """A thread whose earlier reply is "Yes.", shown on the ChatGPT page with its message id."""

    def prepare(self):
        now = int(time.time() * 1000)
        with self.server.state.lock:
            self.server.state.conversations[CONV] = [("Is the museum open?", "Yes.", "u-e0", "a-e0")]
            self.server.state.shown_messages[CONV] = [{"role": "user", "id": "u-e0", "text": "Is the museum open?"},
                                                      {"role": "assistant", "id": "a-e0", "text": "Yes."}]

        def fill(db):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, 'chatgpt', ?, 'Museum', ?, 'imported')", (THREAD, CONV, now))
            test_threads.add_turn(db, THREAD + "_0", THREAD, "user", "Is the museum open?", now - 2000)
            test_threads.add_turn(db, THREAD + "_1", THREAD, "assistant", "Yes.", now - 1000)

        test_threads.prepare_store(self, fill)
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, test_threads.BOOTED)
        program.wait_for(MAIN, "return !!document.querySelector('#turn-list [data-turn-id=%s]');"
                         % json.dumps(THREAD + "_1"))
        program.navigate(CHATGPT, "/c/" + CONV)
        program.wait_for(CHATGPT, "return !!document.querySelector('[data-message-id=\"a-e0\"]');")
        return program, s


class ReplyIdentityTest(MuseumThread):

    def test_a_reply_that_equals_starts_with_or_holds_an_earlier_one_is_stored_whole(self):
        starts = "Yes. It opens at nine on Mondays and closes at six."
        sends = [("Is it open on Mondays?", starts),
                 ("And the garden?", "Tell me more: " + starts + " The garden keeps the same hours."),
                 ("Is it open today?", "Yes.")]
        self.server.state.replies = dict(sends)
        program, s = self.prepare()
        store = Store(s)
        for text, reply in sends:
            type_and_enter(program, text)
            attempt, _ = store.attempt_of(THREAD, text)
            # Within the ordinary wait of a reply, far below the three minutes a reply taken for
            # an old one held the composer.
            self.assertIn(s.wait_final(attempt, timeout=60), ("local_final_pending_confirmation", "confirmed"))
            self.assertEqual(s.reply_of(attempt), [reply])
            program.wait_for(MAIN, "var c = (function () {%s})(); return !c.sendDisabled && !c.stopping && "
                             "c.value === '';" % COMPOSER, timeout=30)
            program.wait_for(MAIN, "return [...document.querySelectorAll('#turn-list article.turn-assistant')]"
                             ".some(function (t) { return t.textContent.indexOf(%s) >= 0; });" % json.dumps(reply))
        self.assertEqual(self.server.state.texts("chatgpt"), [t for t, _ in sends])
        stored = s.query("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE thread_id = ? AND "
                         "role = 'assistant' ORDER BY created_at", THREAD)
        self.assertEqual([r[0] for r in stored], ["Yes."] + [r for _, r in sends])


class StopOnADeadClickTest(MuseumThread):
    """The page ignores its send button; the user stops the send after its press was noted."""

    def test_a_stop_on_a_click_that_did_not_take_gives_the_message_back_after_the_sync(self):
        program, s = self.prepare()
        store = Store(s)
        self.server.state.serve_conversations = True
        program.eval(CHATGPT, DEAD_CLICK)
        text = "Which floor is the cafe on?"
        type_and_enter(program, text)
        attempt, turn = store.attempt_of(THREAD, text)
        store.wait_clicked(attempt)
        program.wait_for(MAIN, "return document.getElementById('composer-send').classList.contains('is-stopping');")
        program.eval(MAIN, "document.getElementById('composer-send').click(); return true;")
        deadline = harness.deadline(60)
        while store.attempt(attempt)[0] not in ("stopped", "failed"):
            self.assertLess(time.time(), deadline, "the send never ended: %r" % (store.attempt(attempt),))
            time.sleep(0.2)
        # The confirmation syncs after the stop read the provider's copy, which lacks the
        # message: it no longer stands as sent, and comes back to the composer (a stopped
        # message is no failure to retry).
        deadline = harness.deadline(120)
        while store.attempt(attempt)[0] != "failed":
            self.assertLess(time.time(), deadline, "never settled by a sync: %r" % (store.attempt(attempt),))
            time.sleep(0.3)
        self.assertEqual(store.attempt(attempt), ("failed", NOT_ARRIVED))
        program.wait_for(MAIN, "return document.getElementById('composer-input').value === %s;" % json.dumps(text),
                         timeout=60)
        self.assertEqual(s.query("SELECT id FROM turns WHERE id = ?", turn), [])
        self.assertFalse(program.eval(MAIN, RETRY_OFFERED % json.dumps(turn)))
        self.assertEqual(sum(text in t for t in program.eval(MAIN, USER_TEXTS)), 0)
        self.assertEqual(self.server.state.texts("chatgpt"), [])


class NewChatCutOffTest(provider_fixture.ProviderTest):
    """A New Chat whose send was cut off by a kill after its press was noted, on a page that
    ignored the click: the message never went out."""

    # The New Chat of the recovery tests, with its opening.
    open_fresh = test_send_recovery.NewChatRecoveryTest.open_fresh

    def prepare(self):
        # The account's one earlier conversation, made long before: the list is never empty.
        with self.server.state.lock:
            self.server.state.conversations[OLD] = [("An old question", "An old answer")]
        test_send_recovery.NewChatRecoveryTest.prepare(self)

    def killed_after_the_press(self, text):
        self.prepare()
        self.server.state.serve_conversations = True
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        self.open_fresh(program)
        program.navigate(CHATGPT, "/")
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        program.eval(CHATGPT, DEAD_CLICK)
        type_and_enter(program, text)
        attempt, _ = Store(s).attempt_of(FRESH, text)
        Store(s).wait_clicked(attempt)
        program.proc.kill()
        program.proc.wait()
        return attempt

    def list_until_settled(self, s, attempt, timeout=150):
        """Asks for the provider's list until the send is settled: the provider may list a
        conversation a moment after it made it, so a list taken too soon settles nothing."""
        deadline = harness.deadline(timeout)
        while s.attempt_status(attempt) == "local_final_pending_confirmation":
            self.assertLess(time.time(), deadline, "the send was never settled")
            try:
                s.invoke("refresh_provider_threads", {"service": "chatgpt"})
            except AssertionError:
                pass  # the ChatGPT page was still loading
            time.sleep(3)

    def restart_listing(self):
        self.server.state.serve_list = True
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, "return [...document.querySelectorAll('.ov-toast')].some(function (t) {"
                         " return t.textContent.indexOf('as a new conversation') >= 0; });")
        program.wait_for(CHATGPT, "return location.origin === %s && document.readyState === 'complete';"
                         % json.dumps(self.server.origin))
        return program, s

    def given_back(self, program, s, attempt, text):
        self.assertEqual(Store(s).attempt(attempt), ("failed", NOT_ARRIVED))
        # The user opens the New Chat; open as the list came, it took the message back then.
        self.open_fresh(program)
        if program.eval(MAIN, "return document.getElementById('composer-input').value;") != text:
            program.eval(MAIN, "document.querySelector(%s).click(); return true;" % json.dumps(FRESH_ROW))
        program.wait_for(MAIN, "return document.getElementById('composer-input').value === %s;" % json.dumps(text),
                         timeout=60)
        self.assertEqual(s.query("SELECT id FROM turns WHERE thread_id = ?", FRESH), [])
        self.assertEqual(program.eval(MAIN, USER_TEXTS), [])

    def test_a_new_chat_cut_off_after_its_press_comes_back_once_a_full_listing_lacks_it(self):
        text = "Book a table for two"
        attempt = self.killed_after_the_press(text)
        self.assertEqual(self.server.state.texts("chatgpt"), [])
        program, s = self.restart_listing()
        self.list_until_settled(s, attempt)
        self.given_back(program, s, attempt, text)
        self.assertEqual(self.server.state.texts("chatgpt"), [])

    def test_a_conversation_the_user_made_with_the_same_words_is_not_joined(self):
        text = "Book a table for three"
        attempt = self.killed_after_the_press(text)
        # The user types the same words in the ChatGPT window: a conversation of the user's own.
        hand_made = "0e2e0000-4a4d-4222-8333-444455556666"
        self.server.state.record("chatgpt", text, hand_made, ("u-by-hand", "m-by-hand"))
        program, s = self.restart_listing()
        self.list_until_settled(s, attempt)
        self.given_back(program, s, attempt, text)
        # The user's conversation is a thread of its own, holding its message once.
        held = s.query("SELECT id FROM threads WHERE remote_thread_id = ?", hand_made)
        self.assertEqual(len(held), 1)
        self.assertNotEqual(held[0][0], FRESH)
        self.assertEqual(s.query("SELECT remote_thread_id FROM threads WHERE id = ?", FRESH),
                         [("local-chatgpt-1700000000000",)])
        self.assertEqual(s.query("SELECT COUNT(*) FROM turns WHERE role = 'user' AND "
                                 "json_extract(content_raw_json, '$.text') = ?", text), [(1,)])
        self.assertEqual(self.server.state.texts("chatgpt"), [text])


if __name__ == "__main__":
    import unittest
    unittest.main()
