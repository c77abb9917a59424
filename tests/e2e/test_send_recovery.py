"""A send cut off in the real program comes back by what happened to it: a message that never
went out is offered again (its text in the composer, or Retry), one the provider took is never
offered again and its reply comes with a sync. Cut off by a kill (in ChatGPT or Claude) or a
quit and a start at once, by a sign-in page in the ChatGPT window, by a reload of that window
mid-reply, and by a start whose repair changes the store while a message is being sent."""
import json
import os
import sqlite3
import time

import harness
import provider_fixture
import test_threads
from provider_fixture import reply_for
from send_driver import CHATGPT, CLAUDE, MAIN, Sender
from test_send_threads import COMPOSER, type_and_enter

CONV = "0e2e0000-cccc-4222-8333-444455556666"
THREAD = "thread_e2e_c"
CLAUDE_CONV = "7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60"
CLAUDE_THREAD = "thread_e2e_claude"

RETRY_OFFERED = """
  var t = document.querySelector('#turn-list [data-turn-id=%s]');
  return !!t && t.classList.contains('turn-failed') &&
    [...t.querySelectorAll('button')].some(function (b) { return b.textContent.indexOf('Retry') >= 0; });
"""

USER_TEXTS = """
  return [...document.querySelectorAll('#turn-list article.turn-user')].map(function (t) {
    return t.textContent; });
"""


class SendRecoveryTest(provider_fixture.ProviderTest):

    def setUp(self):
        super().setUp()
        self.server.state.serve_conversations = True
        with self.server.state.lock:
            self.server.state.conversations[CONV] = [("Hello Gamma", "Hi from Gamma")]
            self.server.state.claude_conversations[CLAUDE_CONV] = [("Hello Plans", "Hi from Plans")]
        self.thread, self.title, self.service = THREAD, "Gamma", "chatgpt"

    def prepare(self):
        now = int(time.time() * 1000)

        def fill(db):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, 'chatgpt', ?, 'Gamma', ?, 'imported')", (THREAD, CONV, now))
            test_threads.add_turn(db, THREAD + "_0", THREAD, "user", "Hello Gamma", now - 2000)
            test_threads.add_turn(db, THREAD + "_1", THREAD, "assistant", "Hi from Gamma", now - 1000)

        test_threads.prepare_store(self, fill)

    def prepare_claude(self):
        """The thread of a Claude conversation, open at the start on the Claude tab."""
        now = int(time.time() * 1000)
        self.thread, self.title, self.service = CLAUDE_THREAD, "Plans", "claude"

        def fill(db):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, 'claude', ?, 'Plans', ?, 'imported')", (CLAUDE_THREAD, CLAUDE_CONV, now))
            test_threads.add_turn(db, CLAUDE_THREAD + "_0", CLAUDE_THREAD, "user", "Hello Plans", now - 2000)
            test_threads.add_turn(db, CLAUDE_THREAD + "_1", CLAUDE_THREAD, "assistant", "Hi from Plans", now - 1000)
            path = os.path.join(self.scratch.data_dir, "preferences.json")
            with open(path) as f:
                preferences = json.load(f)
            # The Claude page's index may list a thread of its own before this one.
            preferences["localFirst:lastService"] = "claude"
            preferences["localFirst:lastThread:claude"] = CLAUDE_THREAD
            with open(path, "w") as f:
                json.dump(preferences, f)

        test_threads.prepare_store(self, fill)

    def open_program(self, extra_args=(), toast=None):
        program = self.start(extra_args)
        if toast:
            # What the start tells the user shows for a moment, as the thread list comes.
            program.wait_for(MAIN, "return [...document.querySelectorAll('.ov-toast')].some(function (t) {"
                             " return t.textContent.indexOf(%s) >= 0; });" % json.dumps(toast))
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, test_threads.BOOTED)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === %s && "
                         "!!document.querySelector('#turn-list [data-turn-id=%s]');"
                         % (json.dumps(self.title), json.dumps(self.thread + "_0")))
        return program, s

    def claude_page_loaded(self, program):
        program.wait_for(CLAUDE, "return location.origin === %s && document.readyState === 'complete';"
                         % json.dumps(self.server.origin))

    def attempt_of(self, s, text):
        deadline = harness.deadline(60)
        while time.time() < deadline:
            rows = s.query("SELECT attempt_id, id FROM turns WHERE thread_id = ? AND role = 'user' AND "
                           "json_extract(content_raw_json, '$.text') = ?", self.thread, text)
            if rows:
                return rows[-1]
            time.sleep(0.2)
        raise AssertionError("no stored turn for %r" % text)

    def reply_held_mid_way(self, text):
        """A message typed in the thread, its reply held after the first chunk."""
        self.prepare()
        program, s = self.open_program()
        program.navigate(CHATGPT, "/c/" + CONV)
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        self.server.state.hold.clear()
        type_and_enter(program, text)
        attempt, turn = self.attempt_of(s, text)
        s.wait_status(attempt, "streaming")
        return program, s, attempt, turn

    def user_rows(self, s, text):
        return s.query("SELECT sync_state FROM turns WHERE thread_id = ? AND role = 'user' AND "
                       "json_extract(content_raw_json, '$.text') = ? AND sync_state != 'retry_superseded'",
                       THREAD, text)

    def no_attempt_on_its_way(self, s):
        self.assertEqual(s.query("SELECT id, status FROM send_attempts WHERE status IN "
                                 "('local_pending', 'sending', 'accepted', 'streaming')"), [])

    def no_retry_and_the_sync_brings_the_reply(self, attempt, turn, text, toast):
        """The start at once after a send the provider took: no Retry, and the thread's sync,
        when the user opens it, brings the reply; the message is at the provider once."""
        program, s = self.open_program(toast=toast)
        self.assertFalse(program.eval(MAIN, RETRY_OFFERED % json.dumps(turn)))
        if self.service == "claude":
            # A Claude sync reads the conversation in the Claude page: the page the opening of
            # the thread at the start navigated to must have come. The user asks for the sync
            # from the thread's header (the Claude page's index redraws the thread list then).
            program.wait_for(CLAUDE, "return location.pathname === %s && document.readyState === 'complete';"
                             % json.dumps("/chat/" + CLAUDE_CONV))
            program.eval(MAIN, "document.getElementById('header-import-thread').click(); return true;")
        else:
            program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;"
                         % json.dumps(self.thread))
        program.wait_for(MAIN, "return [...document.querySelectorAll('#turn-list article.turn-assistant')]"
                         ".some(function (t) { return t.textContent.indexOf(%s) >= 0; });"
                         % json.dumps(reply_for(text)), timeout=90)
        self.assertFalse(program.eval(MAIN, RETRY_OFFERED % json.dumps(turn)))
        self.assertEqual(s.invoke("list_failed_turn_ids", {"threadId": self.thread}), [])
        self.assertIn(s.attempt_status(attempt), ("local_final_pending_confirmation", "confirmed"))
        self.assertEqual(self.server.state.texts(self.service), [text])
        self.assertEqual(sum(text in t for t in program.eval(MAIN, USER_TEXTS)), 1)
        with self.assertRaises(AssertionError):
            s.invoke("validate_retry_turn", {"threadId": self.thread, "turnId": turn})

    def kill_once_it_is_out_and_start_again(self, program, s, text, release=lambda: None):
        """Types `text` and kills the program once the provider has it, before any acceptance
        was seen (`release` then lets the provider go on); the start at once offers no Retry,
        and the sync finds the message at the provider, with its reply."""
        ended = self.server.state.ended
        type_and_enter(program, text)
        attempt, turn = self.attempt_of(s, text)
        deadline = harness.deadline(60)
        while time.time() < deadline and not self.server.state.texts(self.service):
            time.sleep(0.05)
        self.assertNotIn("accepted", s.statuses(attempt))
        program.proc.kill()
        program.proc.wait()
        release()
        self.assertEqual(self.server.state.texts(self.service), [text])
        self.server.state.wait_replies_ended(ended + 1)
        self.no_retry_and_the_sync_brings_the_reply(attempt, turn, text,
                                                    "Orvanel closed just as a message was going out")

    def test_a_kill_before_the_message_went_out_offers_it_again_at_the_next_start(self):
        self.prepare()
        program, s = self.open_program()
        program.navigate(CHATGPT, "/")
        # The send goes to its conversation by a navigation that the site does not answer.
        self.server.state.pages_open.clear()
        type_and_enter(program, "Never went out")
        attempt, turn = self.attempt_of(s, "Never went out")
        s.wait_status(attempt, "navigating")
        program.proc.kill()
        program.proc.wait()
        self.server.state.pages_open.set()
        self.assertEqual(self.server.state.texts("chatgpt"), [])

        program, s = self.open_program(toast="Orvanel closed before a message went out")
        self.assertEqual(s.attempt_status(attempt), "failed")
        program.wait_for(MAIN, RETRY_OFFERED % json.dumps(turn))
        program.eval(MAIN, "[...document.querySelectorAll('#turn-list [data-turn-id=%s] button')]"
                     ".find(function (b) { return b.textContent.indexOf('Retry') >= 0; }).click(); return true;"
                     % json.dumps(turn))
        self.server.state.wait_replies_ended(1)
        self.assertEqual(self.server.state.texts("chatgpt"), ["Never went out"])
        program.wait_for(MAIN, "return document.getElementById('composer-send').textContent === '↑' && "
                         "[...document.querySelectorAll('#turn-list article.turn-assistant')].some(function (t) {"
                         " return t.textContent.indexOf(%s) >= 0; });" % json.dumps(reply_for("Never went out")))
        self.assertEqual(len(self.user_rows(s, "Never went out")), 1)

    def test_a_kill_just_after_the_click_offers_no_retry_and_the_next_sync_brings_the_reply(self):
        self.prepare()
        self.server.state.serve_conversations = True
        program, s = self.open_program()
        program.navigate(CHATGPT, "/c/" + CONV)
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        # The page takes the message without showing anything of it: no acceptance is seen.
        program.eval(CHATGPT, "window.__fixtureQuietCommit = true; return true;")
        self.kill_once_it_is_out_and_start_again(program, s, "Cut after the click")

    def test_a_kill_just_after_the_claude_completion_is_posted_offers_no_retry_and_the_next_sync_brings_the_reply(self):
        self.prepare_claude()
        self.server.state.serve_conversations = True
        program, s = self.open_program()
        self.claude_page_loaded(program)
        # The service takes the message and says nothing of it yet: no acceptance is seen.
        self.server.state.claude_hold.clear()
        self.kill_once_it_is_out_and_start_again(program, s, "Cut after the post",
                                                 release=self.server.state.claude_hold.set)

    def test_a_quit_mid_reply_offers_no_retry_and_the_next_sync_brings_the_reply(self):
        program, s, attempt, turn = self.reply_held_mid_way("Reply cut by a quit")
        program.stop()  # the quit road Ctrl+Q takes
        self.server.state.hold.set()
        self.server.state.wait_replies_ended(1)

        # The sync brings the reply the provider finished.
        self.no_retry_and_the_sync_brings_the_reply(attempt, turn, "Reply cut by a quit",
                                                    "Orvanel closed while a reply was coming in")

    def test_a_reload_of_the_chatgpt_window_mid_reply_frees_the_composer_and_syncs_the_reply(self):
        program, s, attempt, turn = self.reply_held_mid_way("Reply cut by a reload")
        program.eval(CHATGPT, "location.reload(); return true;")
        s.wait_status(attempt, "stalled_after_accept", timeout=30)
        freed = program.wait_for(MAIN, "var c = (function () {%s})(); return c.label === '↑' && c;" % COMPOSER,
                                 timeout=10)
        self.assertIn("reloaded while the reply was coming in", freed["hint"])
        self.server.state.hold.set()
        # The confirmation sync brings the reply the provider finished; no Retry at any time.
        program.wait_for(MAIN, "return [...document.querySelectorAll('#turn-list article.turn-assistant')]"
                         ".some(function (t) { return t.textContent.indexOf(%s) >= 0; });"
                         % json.dumps(reply_for("Reply cut by a reload")), timeout=90)
        self.assertFalse(program.eval(MAIN, RETRY_OFFERED % json.dumps(turn)))
        self.assertEqual(self.server.state.texts("chatgpt"), ["Reply cut by a reload"])
        self.no_attempt_on_its_way(s)

    def test_a_send_on_a_sign_in_page_gives_the_text_back_and_is_sent_once_after_signing_in(self):
        sign_in = harness.FixtureServer(root="signin")
        self.addCleanup(sign_in.close)
        self.prepare()
        program, s = self.open_program(["--sign-in-origin=%s" % sign_in.origin])
        program.navigate(CHATGPT, sign_in.origin + "/")
        type_and_enter(program, "Sent while signed out")
        back = program.wait_for(MAIN, "var c = (function () {%s})(); return c.value !== '' && c;" % COMPOSER)
        self.assertEqual(back["value"], "Sent while signed out")
        self.assertIn("Log in if needed, then send again", back["hint"])
        self.assertEqual(self.user_rows(s, "Sent while signed out"), [])
        self.no_attempt_on_its_way(s)
        self.assertEqual(sum("Sent while signed out" in t for t in program.eval(MAIN, USER_TEXTS)), 0)

        # Signed in, the ChatGPT window shows its site again; Enter sends the text given back.
        program.wait_for(CHATGPT, "return location.origin === %s && document.readyState === 'complete';"
                         % json.dumps(self.server.origin))
        type_and_enter(program, "Sent while signed out")
        attempt, _ = self.attempt_of(s, "Sent while signed out")
        s.wait_status(attempt, "done", timeout=90)
        self.assertEqual(self.server.state.texts("chatgpt"), ["Sent while signed out"])
        self.assertEqual(len(self.user_rows(s, "Sent while signed out")), 1)
        program.wait_for(MAIN, "return document.getElementById('composer-send').textContent === '↑';")
        self.assertEqual(sum("Sent while signed out" in t for t in program.eval(MAIN, USER_TEXTS)), 1)

    def test_a_message_sent_while_a_start_repairs_the_store_goes_out_once(self):
        # The last run left a send that never went out: this start's repair changes the store
        # under what the workspace read first, and the check is held until a message is typed.
        self.prepare()
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        with db:
            db.execute("INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at)"
                       " VALUES ('bridge_attempt_1_left', ?, 'chatgpt', 'sending', 1, 1)", (THREAD,))
        db.close()
        release = os.path.join(self.scratch.root, "release-check")
        program = self.start(["--hold-store-check=%s" % release])
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Gamma';")
        program.navigate(CHATGPT, "/c/" + CONV)
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        program.eval(MAIN, "window.__e2eFirstDocument = true; return true;")
        type_and_enter(program, "Typed while the store opens")
        open(release, "w").close()
        attempt, _ = self.attempt_of(s, "Typed while the store opens")
        # From the store: the page's record of events goes with the reload that follows the send.
        self.assertIn(s.wait_final(attempt, timeout=90), ("local_final_pending_confirmation", "confirmed"))
        self.assertEqual(self.server.state.texts("chatgpt"), ["Typed while the store opens"])
        # Then the page starts again on the repaired store, and shows the message once, sent.
        program.wait_for(MAIN, "return !window.__e2eFirstDocument && document.body.classList.contains('app-ready')"
                         " && !!document.querySelector('#turn-list [data-turn-id=%s]');" % json.dumps(THREAD + "_0"))
        self.assertEqual(sum("Typed while the store opens" in t for t in program.eval(MAIN, USER_TEXTS)), 1)
        self.no_attempt_on_its_way(s)
        self.assertEqual(s.attempt_status("bridge_attempt_1_left"), "failed")

    # Stop before the message went out: it comes back to the composer and leaves the transcript,
    # the held send never goes out when its page loads, and sent again it is stored and sent once.
    def test_stop_during_the_hand_off_gives_the_message_back_without_its_turn(self):
        self.prepare()
        program, s = self.open_program()
        program.navigate(CHATGPT, "/")
        self.server.state.pages_open.clear()
        type_and_enter(program, "Stop me first")
        attempt, turn = self.attempt_of(s, "Stop me first")
        s.wait_status(attempt, "navigating")
        program.eval(MAIN, "document.getElementById('composer-send').click(); return true;")
        program.wait_for(MAIN, "return document.getElementById('composer-input').value === 'Stop me first';",
                         timeout=30)
        self.assertEqual(self.user_rows(s, "Stop me first"), [])
        program.wait_for(MAIN, "return !document.querySelector('#turn-list [data-turn-id=%s]');" % json.dumps(turn))
        self.assertEqual(s.attempt_status(attempt), "stopped")
        # The conversation's page loads after all: the stopped send stays where it is.
        self.server.state.pages_open.set()
        program.wait_for(CHATGPT, "return location.pathname === %s && !!document.getElementById('prompt-textarea');"
                         % json.dumps("/c/" + CONV), timeout=60)
        time.sleep(harness.scaled(2))
        self.assertEqual(self.server.state.texts("chatgpt"), [])

        program.eval(MAIN, "document.getElementById('composer-form').requestSubmit(); return true;")
        self.server.state.wait_replies_ended(1)
        program.wait_for(MAIN, "return document.getElementById('composer-send').textContent === '↑' && "
                         "[...document.querySelectorAll('#turn-list article.turn-assistant')].some(function (t) {"
                         " return t.textContent.indexOf(%s) >= 0; });" % json.dumps(reply_for("Stop me first")),
                         timeout=90)
        self.assertEqual(self.server.state.texts("chatgpt"), ["Stop me first"])
        self.assertEqual(len(self.user_rows(s, "Stop me first")), 1)
        self.assertEqual(sum("Stop me first" in t for t in program.eval(MAIN, USER_TEXTS)), 1)


FRESH = "thread_e2e_fresh"
FRESH_ROW = "#thread-list [data-thread-id=%s]" % json.dumps(FRESH)


class NewChatRecoveryTest(provider_fixture.ProviderTest):
    """A New Chat has no provider conversation a Retry could check its message against: a message
    of it cut off before it went out comes back to the composer at the next start, its turn taken
    back, never left as failed with nothing to do."""

    def prepare(self):
        now = int(time.time() * 1000)

        def fill(db):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, 'chatgpt', 'local-chatgpt-1700000000000', 'Fresh', ?, 'local')", (FRESH, now))

        test_threads.prepare_store(self, fill)

    def open_fresh(self, program):
        program.wait_for(MAIN, test_threads.BOOTED)
        program.wait_for(MAIN, "return !!document.querySelector(%s);" % json.dumps(FRESH_ROW))
        if program.eval(MAIN, "return document.getElementById('thread-title').textContent;") != "Fresh":
            program.eval(MAIN, "document.querySelector(%s).click(); return true;" % json.dumps(FRESH_ROW))
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Fresh';")

    def user_rows(self, s):
        return s.query("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE thread_id = ? AND "
                       "role = 'user'", FRESH)

    def send_in_fresh(self, text, hold):
        """The message sent from the New Chat in a program started now, the service's answer
        held at `hold` (cleared here); the conversations are served for a later sync."""
        self.prepare()
        self.server.state.serve_conversations = True
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        self.open_fresh(program)
        program.navigate(CHATGPT, "/")
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        hold.clear()
        type_and_enter(program, text)
        return program, s

    def test_a_kill_before_the_message_went_out_gives_it_back_at_the_next_start(self):
        self.prepare()
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        self.open_fresh(program)
        program.navigate(CHATGPT, "/")
        # The ChatGPT page is on its way to another document that the site does not answer: the
        # send waits for that load and never reaches a page.
        self.server.state.pages_open.clear()
        program.eval(CHATGPT, "location.href = '/c/0e2e0000-dddd-4222-8333-444455556666'; return true;")
        time.sleep(0.5)
        type_and_enter(program, "Never went out")
        deadline = harness.deadline(60)
        while not s.query("SELECT id FROM send_attempts WHERE thread_id = ? AND status = 'sending'", FRESH):
            self.assertLess(time.time(), deadline, "the send never started")
            time.sleep(0.2)
        program.proc.kill()
        program.proc.wait()
        self.server.state.pages_open.set()
        self.assertEqual(self.server.state.texts("chatgpt"), [])
        self.assertEqual(self.user_rows(s), [("Never went out",)])

        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        self.open_fresh(program)
        program.wait_for(MAIN, "return document.getElementById('composer-input').value === 'Never went out';",
                         timeout=30)
        self.assertEqual(program.eval(MAIN, "return document.getElementById('composer-hint').textContent;"),
                         "This message never went out, so it is back in the composer: send it again when ready.")
        self.assertEqual(self.user_rows(s), [])
        self.assertEqual(program.eval(MAIN, USER_TEXTS), [])
        self.assertEqual(self.server.state.texts("chatgpt"), [])

    def test_a_kill_mid_reply_leaves_the_new_chat_bound_and_its_next_sync_brings_the_reply(self):
        """The stream named the New Chat's conversation before the kill: the thread is bound to
        it, so the sync at the next start brings the reply, and nothing is offered again."""
        text = "Cut in a new chat"
        program, s = self.send_in_fresh(text, self.server.state.hold)
        deadline = harness.deadline(60)
        while not s.query("SELECT id FROM send_attempts WHERE thread_id = ?", FRESH):
            self.assertLess(time.time(), deadline, "the send never started")
            time.sleep(0.2)
        attempt = s.query("SELECT id FROM send_attempts WHERE thread_id = ?", FRESH)[0][0]
        turn = s.query("SELECT id FROM turns WHERE thread_id = ? AND role = 'user'", FRESH)[0][0]
        s.wait_status(attempt, "streaming")
        with self.server.state.lock:
            convs = list(self.server.state.conversations)
        self.assertEqual(len(convs), 1)
        self.assertEqual(s.query("SELECT remote_thread_id FROM threads WHERE id = ?", FRESH), [(convs[0],)])
        program.proc.kill()
        program.proc.wait()
        self.server.state.hold.set()
        self.server.state.wait_replies_ended(1)

        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, test_threads.BOOTED)
        program.wait_for(MAIN, "return !!document.querySelector(%s);" % json.dumps(FRESH_ROW))
        program.eval(MAIN, "document.querySelector(%s).click(); return true;" % json.dumps(FRESH_ROW))
        program.wait_for(MAIN, "return [...document.querySelectorAll('#turn-list article.turn-assistant')]"
                         ".some(function (t) { return t.textContent.indexOf(%s) >= 0; });"
                         % json.dumps(reply_for(text)), timeout=90)
        self.assertFalse(program.eval(MAIN, RETRY_OFFERED % json.dumps(turn)))
        self.assertEqual(s.invoke("list_failed_turn_ids", {"threadId": FRESH}), [])
        self.assertIn(s.attempt_status(attempt), ("local_final_pending_confirmation", "confirmed"))
        self.assertEqual(self.server.state.texts("chatgpt"), [text])
        self.assertEqual(sum(text in t for t in program.eval(MAIN, USER_TEXTS)), 1)

    def test_a_kill_before_the_stream_named_its_conversation_leaves_one_thread_after_the_next_sync(self):
        """Killed after the click and before the stream said anything: the start cannot tell
        whether the message went out and offers nothing again. It did arrive, and the list
        sync at the next start brings its conversation; that conversation is joined to the New
        Chat, so one thread holds the message, once, with its reply."""
        text = "Gone out unnamed"
        program, s = self.send_in_fresh(text, self.server.state.hold_before_stream)
        deadline = harness.deadline(60)
        while not (self.server.state.texts("chatgpt") and
                   s.query("SELECT id FROM send_attempts WHERE thread_id = ? AND clicked_at IS NOT NULL", FRESH)):
            self.assertLess(time.time(), deadline, "the send never went out")
            time.sleep(0.2)
        attempt = s.query("SELECT id FROM send_attempts WHERE thread_id = ?", FRESH)[0][0]
        turn = s.query("SELECT id FROM turns WHERE thread_id = ? AND role = 'user'", FRESH)[0][0]
        self.assertEqual(s.query("SELECT remote_thread_id FROM threads WHERE id = ?", FRESH),
                         [("local-chatgpt-1700000000000",)])
        program.proc.kill()
        program.proc.wait()
        self.server.state.hold_before_stream.set()
        self.server.state.wait_replies_ended(1)
        with self.server.state.lock:
            convs = list(self.server.state.conversations)
        self.assertEqual(len(convs), 1)

        self.server.state.serve_list = True
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, "return [...document.querySelectorAll('.ov-toast')].some(function (t) {"
                         " return t.textContent.indexOf('as a new conversation') >= 0; });")
        self.assertEqual(s.invoke("list_failed_turn_ids", {"threadId": FRESH}), [])
        # The list sync of the start may be the one that joins them; one asked for now must
        # find it done, or do it.
        program.wait_for(CHATGPT, "return location.origin === %s && document.readyState === 'complete';"
                         % json.dumps(self.server.origin))
        s.invoke("refresh_provider_threads", {"service": "chatgpt"})
        deadline = harness.deadline(90)
        while s.attempt_status(attempt) != "confirmed":
            self.assertLess(time.time(), deadline, "the send was never settled: %r" % s.attempt_status(attempt))
            time.sleep(0.3)
        self.assertEqual(s.query("SELECT id FROM threads WHERE remote_thread_id = ?", convs[0]), [(FRESH,)])
        self.assertEqual(s.query("SELECT COUNT(*) FROM threads WHERE service = 'chatgpt'"), [(1,)])
        self.assertEqual(s.query("SELECT thread_id FROM turns WHERE role = 'user' AND "
                                 "json_extract(content_raw_json, '$.text') = ?", text), [(FRESH,)])
        self.assertEqual(s.invoke("list_failed_turn_ids", {"threadId": FRESH}), [])
        # The workspace shows the one thread, its message once and the reply.
        program.wait_for(MAIN, "return document.querySelectorAll('#thread-list [data-thread-id]').length === 1 &&"
                         " !!document.querySelector(%s);" % json.dumps(FRESH_ROW), timeout=60)
        program.eval(MAIN, "document.querySelector(%s).click(); return true;" % json.dumps(FRESH_ROW))
        program.wait_for(MAIN, "return [...document.querySelectorAll('#turn-list article.turn-assistant')]"
                         ".some(function (t) { return t.textContent.indexOf(%s) >= 0; });"
                         % json.dumps(reply_for(text)), timeout=90)
        self.assertEqual(sum(text in t for t in program.eval(MAIN, USER_TEXTS)), 1)
        self.assertEqual(self.server.state.texts("chatgpt"), [text])


if __name__ == "__main__":
    import unittest
    unittest.main()
