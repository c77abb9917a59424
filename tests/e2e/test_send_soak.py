"""A soak of the send road: many sends into the fixture ChatGPT page, each ending one of the ways
a user's sends end: a reply, a Stop while it streams or during the hand-off to another
conversation, a stall past the watchdog's deadline, a failure and its Retry that supersedes it,
a reload mid-send, late reports after the finish, a slow stream, a send while the ChatGPT window
shows a sign-in page, a reload of that window mid-reply, a kill of the program mid-send and a
start at once (then a sync of its conversation), an edit in another thread after a send, a reply
that equals, starts with or holds an earlier reply of the thread, a Stop after the press on a page
that ignored its click (then a sync of its conversation), a New Chat killed after its press (the
message out, or not, or not and the user typed the same words in the provider window; then the
provider's list). The workspace meanwhile shows a local thread of the run's own (see
Soak.read_notes). Counted at the fixture site and in the store: every message reaches the
provider page at most once, no user turn or reply is stored twice, and every send ends in
exactly one end state that it keeps.

CTest runs one short seed and one round in the workspace. By hand, several seeds in one run of
the program (ORV_SOAK_UI_ROUNDS sets the workspace rounds):
    ORV_SOAK_SENDS=70 ORV_SOAK_SEEDS=19,20,21 python3 -m unittest -v test_send_soak
ORV_SOAK_STRICT=1 fails the run on the endings listed in PENDING as well; ORV_SOAK_DEBUG=1 prints
the page loads and the end of the send log when the workspace round breaks a rule. A new ending
is a method of Soak taking (rng, text), named in ENDINGS and weighed in KINDS."""
import json
import os
import random
import sqlite3
import time
import uuid

import harness
import provider_fixture
from provider_fixture import reply_for
from send_driver import CHATGPT, FINAL, MAIN, Sender

MAY_HAVE_GONE_OUT = "Orvanel closed just as this message was going out; the next sync tells whether it arrived."
STOPPED_MAY_HAVE_GONE_OUT = "Stopped just as this message was going out; the next sync tells whether it arrived."

CONV = "0e2e0000-1111-4222-8333-444455556666"
OTHER = "0e2e0000-1111-4222-8333-777788889999"
# A reload marks the document it leaves: until the new one has replaced it, the old one still
# shows its send button, and a send handed to it then dies with it, unreported.
RELOAD = "window.__soakLeaving = true; location.reload(); return true;"
COMPOSER_READY = ("return !window.__soakLeaving && location.pathname === '/c/%s' && "
                  "!!document.querySelector('button[data-testid=\"send-button\"]');")
NOT_ARRIVED = "This message never reached the provider. Send it again when ready."
SYNC_WAITS = "A message is on its way in ChatGPT; sync this thread once its reply is in."
NEW_CHAT_READY = ("return !window.__soakLeaving && location.pathname === '/' && "
                  "!!document.querySelector('button[data-testid=\"send-button\"]');")
# The other thread whose message an edit ending edits, in a conversation of its own.
EDITED = "0e2e0000-1111-4222-8333-aaaabbbbcccc"
# The ending, its weight in the random draws; each is a method of Soak named in ENDINGS.
KINDS = {"plain": 6, "stop": 2, "stall": 1, "reload": 1, "handoff_stop": 1, "failure": 1,
         "late": 1, "slow": 1, "sign_in": 1, "reload_reply": 1, "kill": 1, "edit_other": 1,
         "echo": 2, "stop_dead": 1, "new_chat": 1}
# Endings whose rules fail only for a fault being mended elsewhere: their violations are
# reported, not failed, until the mend is merged (then the entry goes). None now.
PENDING = {}
# Late reports of the losing lane, as the page script used to post them after its finish.
LATE_STREAM = {"assistantRenderedHtml": None, "imageUrls": []}


def log_lines(data_dir, attempt):
    lines = []
    for name in ("bridge.log.1", "bridge.log"):
        try:
            with open(os.path.join(data_dir, name), encoding="utf-8", errors="replace") as f:
                lines += [line.rstrip("\n") for line in f if attempt in line]
        except OSError:
            pass
    return lines


# The method of Soak for each ending; each takes (rng, text).
ENDINGS = {"plain": "plain_ending", "stop": "stop_while_streaming", "stall": "stall_ending",
           "reload": "reload", "handoff_stop": "handoff_stop", "failure": "failure_ending",
           "late": "late_ending", "slow": "slow_ending", "sign_in": "sign_in",
           "reload_reply": "reload_reply", "kill": "kill", "edit_other": "edit_other",
           "echo": "echo", "stop_dead": "stop_on_a_dead_click", "new_chat": "new_chat_kill"}


class Soak:
    """One run of the program driven through many sends; it keeps what each send was."""

    def __init__(self, test, program, sender, thread):
        self.test = test
        self.program = program
        self.s = sender
        self.thread = thread
        self.state = test.server.state
        self.sends = []            # (attempt, text, kind)
        self.ended = {}            # attempt -> the end state first seen
        self.problems = []         # (kind, text)
        self.retired = set()       # attempts a retry superseded on purpose
        self.stop_said = {}        # hand-off attempt -> whether its Stop said the message went out
        self.reloaded_mid_reply = set()
        self.killed = {}           # attempt -> (end state after the start, offered again, went out)
        self.killed_unstored = 0
        self.edited = 0
        self.edit_thread = None
        self.echoes = set()        # replies made equal to an earlier one on purpose
        self.stopped_dead = {}     # attempt -> (end state after the sync, offered again, went out)
        self.notes = None          # the local thread the workspace shows meanwhile
        self.sync_waited = {}      # attempt whose sync waited -> the sends on their way then

    def read_notes(self, after=None):
        """The workspace shows the run's own local thread, as a user reads one thread while the
        sends go on: the thread it shows is the one whose sends it confirms by syncing, and
        such a sync moves the ChatGPT page to that thread's conversation. The soak sends into
        threads through the page API, so a thread the workspace opened by itself (the one a
        sync just read, the newest at a start) would have its confirmations move the page
        under a later ending. `after`: a thread the workspace is opening, waited for first."""
        self.program.wait_for(MAIN, "return document.body.classList.contains('app-ready');", timeout=60)
        if after:
            try:
                self.program.wait_for(MAIN, SHOWN % after, timeout=10)
            except AssertionError:
                pass  # a sync that failed opens nothing
        if self.notes is None:
            before = self.program.eval(MAIN, ACTIVE)
            self.program.eval(MAIN, "document.getElementById('new-local-thread').click(); return true;")
            self.notes = self.program.wait_for(MAIN, "var id = (function () { %s })(); return id !== %s && id;"
                                               % (ACTIVE, json.dumps(before)), timeout=30)
        self.program.wait_for(MAIN, OPEN % self.notes, timeout=30)
        self.program.wait_for(MAIN, SHOWN % self.notes, timeout=30)

    def problem(self, kind, text):
        self.problems.append((kind, text))

    def send(self, text, kind, thread=None):
        attempt = self.s.send(thread or self.thread, "chatgpt", text)
        self.sends.append((attempt, text, kind))
        return attempt

    def final(self, attempt, timeout=60):
        status = self.s.wait_final(attempt, timeout=timeout)
        self.ended.setdefault(attempt, status)
        return status

    def stop(self, attempt):
        """True when the Stop says the message had already gone out."""
        try:
            return self.s.invoke("stop_provider_generation", {"service": "chatgpt", "attemptId": attempt}) is True
        except AssertionError:
            return None  # a send that has ended already has nothing to stop

    def composer_ready(self, conversation=CONV):
        self.program.wait_for(CHATGPT, COMPOSER_READY % conversation, timeout=60)

    def show(self, conversation):
        self.program.navigate(CHATGPT, "/c/" + conversation)

    # --- the endings ---
    def plain(self, text, kind="plain"):
        attempt = self.send(text, kind)
        self.final(attempt)
        return attempt

    def plain_ending(self, rng, text):
        self.plain(text)

    def stall_ending(self, rng, text):
        self.stall(text)

    def failure_ending(self, rng, text):
        self.failure_and_retry(text)

    def late_ending(self, rng, text):
        self.late_reports(text)

    def slow_ending(self, rng, text):
        self.slow(text)

    def stop_while_streaming(self, rng, text):
        attempt = self.send(text, "stop")
        time.sleep(rng.uniform(0.0, 2.5))
        self.stop(attempt)

    def stall(self, text):
        self.state.release.clear()
        self.state.stall.add("chatgpt")
        attempt = self.send(text, "stall")
        self.final(attempt)
        # The user stops what the watchdog gave up on, as the workspace offers.
        self.stop(attempt)
        self.state.stall.discard("chatgpt")
        self.state.release.set()

    def reload(self, rng, text):
        self.send(text, "reload")
        time.sleep(rng.uniform(0.2, 2.5))
        self.program.eval(CHATGPT, RELOAD)

    def handoff_stop(self, rng, text):
        # The page shows another conversation: the send goes through a navigation, and the
        # Stop lands while the page is still on its way there.
        self.show(OTHER)
        attempt = self.send(text, "handoff_stop")
        time.sleep(rng.uniform(0.0, 0.3))
        went_out = self.stop(attempt)
        self.stop_said[attempt] = (text, went_out)
        # A Stop that overtook its send leaves the page where it was; else it goes on to the
        # conversation.
        self.program.wait_for(CHATGPT, "return document.readyState === 'complete' && "
                              "['/c/%s', '/c/%s'].indexOf(location.pathname) >= 0;" % (CONV, OTHER),
                              timeout=60)
        time.sleep(1.5)
        # The workspace put the text back only when the message never went out: then the user
        # sends it again (through another hand-off when the page stayed where it was).
        if not went_out:
            if self.program.eval(CHATGPT, "return location.pathname;") == "/c/" + CONV:
                self.composer_ready()
            again = self.send(text, "handoff_stop")
            self.final(again)

    def failure_and_retry(self, text):
        # The page ignores its send button: the watchdog fails the send before acceptance.
        self.program.eval(CHATGPT, "window.__fixtureDeadClick = true; return true;")
        failed = self.send(text, "failure")
        self.final(failed)
        # The page's script gives up too before the page works again (a sync of another thread
        # may have moved the page on meanwhile, which ends the script with its document).
        self.program.wait_for(CHATGPT, "return window.__orvanelProviderBridgeActive !== true;", timeout=60)
        self.program.eval(CHATGPT, "window.__fixtureDeadClick = false; return true;")
        old_turn = self.s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", failed)[0][0]
        self.s.invoke("validate_retry_turn", {"threadId": self.thread, "turnId": old_turn})
        retry = self.send(text, "retry")
        self.s.wait_status(retry, "accepted", timeout=60)
        new_turn = self.s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", retry)[0][0]
        self.s.invoke("supersede_retry_turn", {"originalTurnId": old_turn, "replacementTurnId": new_turn})
        self.retired.add(failed)
        self.ended[failed] = "superseded"
        self.final(retry)

    def late_reports(self, text):
        attempt = self.plain(text, "late")
        self.s.wait_status(attempt, "done", timeout=60)
        before = self.s.query("SELECT content_raw_json FROM turns WHERE role = 'assistant' AND attempt_id = ?",
                              attempt)
        base = {"threadId": self.thread, "service": "chatgpt", "attemptId": attempt}
        reply = reply_for(text, self.state.parts)
        for args in (dict(base, assistantText=reply[:20], isFinal=False, **LATE_STREAM),
                     dict(base, assistantText=reply, isFinal=True, **LATE_STREAM),
                     dict(base, assistantText=reply, assistantRenderedHtml=None, captureDiagnostics={},
                          imageUrls=[], remoteUrl="", remoteThreadId=CONV, sourceNodeId=None)):
            command = "finish_provider_bridge_turn" if "captureDiagnostics" in args else "stream_provider_bridge_turn"
            self.program.invoke(CHATGPT, command, args)
        after = self.s.query("SELECT content_raw_json FROM turns WHERE role = 'assistant' AND attempt_id = ?",
                             attempt)
        kept = lambda rows: [(r.get("text"), r.get("sourceNodeId")) for r in map(json.loads, (row[0] for row in rows))]
        if kept(after) != kept(before):
            self.problem("late", "late reports changed the finished reply of %s: %r -> %r"
                         % (attempt, kept(before), kept(after)))

    def slow(self, text):
        # Seconds between chunks, and one pause longer than any of the page script's waits.
        self.state.chunk_delay = 1.5
        self.state.pauses = {2: 4.0}
        try:
            attempt = self.plain(text, "slow")
            self.s.wait_status(attempt, "done", timeout=60)
            if self.s.reply_of(attempt) != [reply_for(text)]:
                self.problem("slow", "slow stream %s stored %r" % (attempt, self.s.reply_of(attempt)))
        finally:
            self.state.chunk_delay = 0.03
            self.state.pauses = {}

    def run(self, seed, count):
        rng = random.Random(seed)
        # Every ending once, then random draws.
        order = list(KINDS)
        rng.shuffle(order)
        order += rng.choices(list(KINDS), list(KINDS.values()), k=max(0, count - len(order)))
        for n, kind in enumerate(order[:max(count, len(KINDS))]):
            text = "soak %d.%d (%s)" % (seed, n, kind)
            getattr(self, ENDINGS[kind])(rng, text)
            # The composer unlocks once the page is ready again.
            try:
                self.composer_ready()
            except AssertionError as e:
                raise AssertionError("after %s: %s" % (text, e))

    def sign_in(self, rng, text):
        # The ChatGPT window shows a sign-in page: nothing goes out, nothing stays stored, and
        # the user sends the text given back once the window shows the site again.
        self.program.navigate(CHATGPT, self.test.sign_in.origin + "/")
        attempt = self.send(text, "sign_in")
        answer = self.s.send_answer(attempt)
        self.final(attempt)
        if "error" not in answer or self.s.user_turn_state(attempt) is not None:
            self.problem("sign_in", "%s on a sign-in page: answer %r, user turn %r"
                         % (attempt, answer, self.s.user_turn_state(attempt)))
        self.program.wait_for(CHATGPT, "return location.origin === %s && document.readyState === 'complete';"
                              % json.dumps(self.test.server.origin), timeout=60)
        self.show(CONV)
        self.composer_ready()
        self.plain(text, "sign_in")

    def reload_reply(self, rng, text):
        # The ChatGPT window reloads while the reply streams: the send ends at once, taken by
        # the provider, never offered for a retry.
        attempt = self.send(text, "reload_reply")
        self.s.wait_status(attempt, "streaming", timeout=60)
        time.sleep(rng.uniform(0.0, 0.5))
        self.program.eval(CHATGPT, RELOAD)
        self.reloaded_mid_reply.add(attempt)
        self.final(attempt, timeout=30)

    def sync(self, thread, conversation, attempt):
        """The thread's sync, as opening it in the workspace starts one: true once the import
        decided and settled the send."""
        audits = "SELECT COUNT(*) FROM sync_audits WHERE thread_id = ?"
        before = self.s.query(audits, thread)[0][0]
        args = {"service": "chatgpt", "remoteThreadId": conversation, "forceReload": True}
        # A sync is refused while a message is on its way (an earlier ending's send the soak
        # did not wait for): the user syncs once it has ended, as the refusal says.
        waits = harness.deadline(120)
        while True:
            # A start whose repair changed rows reloads the workspace page once it is idle: a
            # call made in the document it replaces goes with it, and is made again in the new one.
            self.program.eval(MAIN, "window.__soakSyncAsked = true; return true;")
            try:
                self.s.invoke("import_provider_thread", args)
                break
            except AssertionError as e:
                if SYNC_WAITS in str(e) and time.time() < waits:
                    self.note_sends_on_their_way(attempt)
                    time.sleep(1)
                    continue
                if self.program.eval(MAIN, "return window.__soakSyncAsked === true;"):
                    raise
            self.s = Sender(self.program, self.test.scratch.data_dir)
            self.s.invoke("import_provider_thread", args)
            break
        deadline = harness.deadline(90)
        while time.time() < deadline:
            if self.s.query(audits, thread)[0][0] > before:
                settled = harness.deadline(5)
                while time.time() < settled:
                    rows = self.s.query("SELECT last_error FROM send_attempts WHERE id = ?", attempt)
                    if not rows or rows[0][0] not in (MAY_HAVE_GONE_OUT, STOPPED_MAY_HAVE_GONE_OUT):
                        return True
                    time.sleep(0.3)
                return False
            time.sleep(0.5)
        return False

    def note_sends_on_their_way(self, attempt):
        kind_of = {sent: kind for sent, _, kind in self.sends}
        rows = self.s.query("SELECT id, status FROM send_attempts WHERE status IN ('sending', 'accepted', 'streaming')")
        self.sync_waited.setdefault(attempt, set()).update(
            "%s %s (%s)" % (kind_of.get(row[0], "?"), row[0], row[1]) for row in rows)

    def kill(self, rng, text):
        # The program is killed at some point of a send and started again at once, then the
        # send's conversation is synced: a message that never went out is offered again (and
        # sent by the user's Retry), one that went out is not, and its reply comes with the
        # sync. A conversation of its own, begun with one message, so the sync judges this send.
        conv = str(uuid.uuid4())
        thread = self.s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": conv,
                                                                 "title": "Soak kill"})["id"]
        self.show(conv)
        self.composer_ready(conv)
        first = self.send(text + " first", "kill_first", thread)
        self.final(first)
        self.composer_ready(conv)
        attempt = self.send(text, "kill", thread)
        time.sleep(rng.uniform(0.0, 2.0))
        self.restart()
        if self.s.attempt_status(attempt) is None:
            # Killed before its turn was stored: nothing of it exists to send or to offer (the
            # composer still held the text the process took with it).
            self.sends = [sent for sent in self.sends if sent[0] != attempt]
            self.killed_unstored += 1
            if text in self.state.texts("chatgpt"):
                self.problem("kill", "%s reached the provider without a stored turn" % attempt)
            self.show(CONV)
            self.composer_ready()
            return
        self.s.wait_final(attempt, timeout=30)
        synced = self.sync(thread, conv, attempt)
        self.read_notes(after=thread)
        if not synced:
            self.problem("kill", "the sync after the start did not settle %s (%s)"
                         % (attempt, self.s.query("SELECT status, last_error FROM send_attempts WHERE id = ?",
                                                  attempt)))
        status = self.final(attempt, timeout=30)
        # The sync confirms what it found at the provider.
        self.ended[first] = self.s.attempt_status(first)
        turn = self.s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", attempt)
        offered = bool(turn) and turn[0][0] in self.s.invoke("list_failed_turn_ids", {"threadId": thread})
        out = text in self.state.texts("chatgpt")
        self.killed[attempt] = (status, offered, out)
        replies = self.s.query("SELECT COUNT(*) FROM turns WHERE thread_id = ? AND role = 'assistant' AND "
                               "json_extract(content_raw_json, '$.text') = ?", thread, reply_for(text))[0][0]
        if replies != (1 if out else 0):
            self.problem("kill", "%s (went out: %s) has %d replies after the sync" % (attempt, out, replies))
        self.composer_ready(conv)
        if offered and not out:
            self.retry_offered(thread, attempt, turn[0][0], text)
        live = self.s.query("SELECT COUNT(*) FROM turns WHERE thread_id = ? AND role = 'user' AND "
                            "COALESCE(sync_state, '') != 'retry_superseded' AND "
                            "json_extract(content_raw_json, '$.text') = ?", thread, text)[0][0]
        if live != 1:
            self.problem("kill", "%s: its message is stored %d times after the sync" % (attempt, live))
        self.show(CONV)
        self.composer_ready()

    def echo(self, rng, text):
        # The reply equals the thread's last stored one, starts with it or holds it in its
        # middle: it is the send's own all the same, stored whole.
        rows = self.s.query("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE thread_id = ? AND "
                            "role = 'assistant' ORDER BY created_at DESC LIMIT 1", self.thread)
        earlier = rows[0][0] if rows and rows[0][0] else "Earlier reply."
        shape = rng.choice(["equal", "starts", "holds"])
        reply = {"equal": earlier, "starts": earlier + " And one more thing.",
                 "holds": "As said before: " + earlier + " That is all."}[shape]
        self.state.replies[text] = reply
        if shape == "equal":
            self.echoes.add(reply)
        self.plain(text, "echo")

    def stop_on_a_dead_click(self, rng, text):
        # The page ignores its send button; the user stops the send once its press was noted.
        # The sync of its conversation finds no such message: it is offered again, and the
        # user's Retry sends it once. A conversation of its own, so the sync judges this send.
        conv = str(uuid.uuid4())
        thread = self.s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": conv,
                                                                 "title": "Soak dead click"})["id"]
        self.show(conv)
        self.composer_ready(conv)
        first = self.send(text + " first", "stop_dead_first", thread)
        self.final(first)
        self.composer_ready(conv)
        self.program.eval(CHATGPT, "window.__fixtureDeadClick = true; return true;")
        attempt = self.send(text, "stop_dead", thread)
        deadline = harness.deadline(60)
        while not self.s.query("SELECT 1 FROM send_attempts WHERE id = ? AND clicked_at IS NOT NULL", attempt):
            if time.time() > deadline or self.s.attempt_status(attempt) in FINAL:
                break
            time.sleep(0.1)
        time.sleep(rng.uniform(0.0, 1.5))
        self.stop(attempt)
        self.final(attempt)
        self.program.wait_for(CHATGPT, "return window.__orvanelProviderBridgeActive !== true;", timeout=60)
        self.program.eval(CHATGPT, "window.__fixtureDeadClick = false; return true;")
        synced = self.sync(thread, conv, attempt)
        self.read_notes(after=thread)
        if not synced:
            self.problem("stop_dead", "the sync after the stop did not settle %s (%s)"
                         % (attempt, self.s.query("SELECT status, last_error FROM send_attempts WHERE id = ?",
                                                  attempt)))
        status = self.s.attempt_status(attempt)
        self.ended[attempt] = status
        self.ended[first] = self.s.attempt_status(first)
        turn = self.s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", attempt)
        offered = bool(turn) and turn[0][0] in self.s.invoke("list_failed_turn_ids", {"threadId": thread})
        out = text in self.state.texts("chatgpt")
        self.stopped_dead[attempt] = (status, offered, out)
        self.composer_ready(conv)
        if offered and not out:
            self.retry_offered(thread, attempt, turn[0][0], text)
        self.show(CONV)
        self.composer_ready()

    def retry_offered(self, thread, attempt, turn, text):
        """The user's Retry of the message `attempt` left offered: sent once, superseding it."""
        self.s.invoke("validate_retry_turn", {"threadId": thread, "turnId": turn})
        retry = self.send(text, "retry", thread)
        self.s.wait_status(retry, "accepted", timeout=60)
        new_turn = self.s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", retry)[0][0]
        self.s.invoke("supersede_retry_turn", {"originalTurnId": turn, "replacementTurnId": new_turn})
        self.retired.add(attempt)
        self.ended[attempt] = "superseded"
        self.final(retry)

    def restart(self):
        self.program.proc.kill()
        self.program.proc.wait()
        self.program.stop()
        self.program = self.test.start(extra_args=self.test.ARGS)
        self.s = Sender(self.program, self.test.scratch.data_dir)
        self.read_notes()

    def new_chat_kill(self, rng, text):
        # A New Chat killed once its press was noted: its message out (the stream held before
        # it named the conversation), or not (the page ignored its click), or not while the
        # user typed the same words in the provider window. After the start the provider's
        # list settles it: joined to the conversation that holds its own message, or, once a
        # list covering the click holds none, given back; the user's own conversation is never
        # joined.
        variant = rng.choice(["sent", "dead", "hand_made"])
        thread = self.s.invoke("create_local_thread", {"service": "chatgpt", "title": "Soak New Chat"})["id"]
        self.program.navigate(CHATGPT, "/")
        self.program.wait_for(CHATGPT, NEW_CHAT_READY, timeout=60)
        ended = self.state.ended
        if variant == "sent":
            self.state.hold_before_stream.clear()
        else:
            self.program.eval(CHATGPT, "window.__fixtureDeadClick = true; return true;")
        attempt = self.send(text, "new_chat", thread)
        deadline = harness.deadline(60)
        while not (self.s.query("SELECT 1 FROM send_attempts WHERE id = ? AND clicked_at IS NOT NULL", attempt) and
                   (variant != "sent" or text in self.state.texts("chatgpt"))):
            if time.time() > deadline:
                self.problem("new_chat", "%s (%s) never reached its press" % (attempt, variant))
                break
            time.sleep(0.1)
        self.restart()
        if variant == "sent":
            self.state.hold_before_stream.set()
            self.state.wait_replies_ended(ended + 1)
        if variant == "hand_made":
            self.state.record("chatgpt", text, str(uuid.uuid4()), ("u-hand-%s" % attempt, "m-hand-%s" % attempt))
            # Answered in the provider window: a reply that has ended, as the check counts them.
            self.state.reply_ended()
        self.state.serve_list = True
        try:
            deadline = harness.deadline(150)
            while self.s.attempt_status(attempt) == "local_final_pending_confirmation" and time.time() < deadline:
                try:
                    self.s.invoke("refresh_provider_threads", {"service": "chatgpt"})
                except AssertionError:
                    pass  # the ChatGPT page still on its way
                time.sleep(3)
        finally:
            self.state.serve_list = False
        status = self.s.attempt_status(attempt)
        self.ended[attempt] = status
        out = variant == "sent"
        turn = self.s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", attempt)
        offered = bool(turn) and turn[0][0] in self.s.invoke("list_failed_turn_ids", {"threadId": thread})
        self.killed[attempt] = (status, offered, out)
        holders = self.s.query("SELECT DISTINCT thread_id FROM turns WHERE role = 'user' AND "
                               "json_extract(content_raw_json, '$.text') = ?", text)
        if out and (status not in ("local_final_pending_confirmation", "confirmed") or holders != [(thread,)]):
            self.problem("new_chat", "%s went out, ended %s, its message held by %r" % (attempt, status, holders))
        if not out and self.s.query("SELECT last_error FROM send_attempts WHERE id = ?", attempt) != [(NOT_ARRIVED,)]:
            self.problem("new_chat", "%s (%s) never went out and ended %s" % (attempt, variant, status))
        if variant == "hand_made" and any(h == (thread,) for h in holders) and len(holders) != 2:
            self.problem("new_chat", "%s: the user's own conversation was joined: %r" % (attempt, holders))
        if offered:
            # The workspace gives the message back to the New Chat's composer.
            self.s.invoke("withdraw_unsent_turn", {"threadId": thread, "turnId": turn[0][0]})
        # The join's import opens the New Chat it bound in the workspace.
        self.read_notes(after=thread if variant == "sent" else None)
        self.show(CONV)
        self.composer_ready()

    def edit_other(self, rng, text):
        # A send in this thread, then an edit of another thread's message, whose conversation
        # the page does not show: that conversation's message is edited, this one is untouched,
        # and nothing is sent.
        self.plain(text, "edit_other")
        if self.edit_thread is None:
            self.edit_thread = self.s.invoke("upsert_cached_thread_metadata", {
                "service": "chatgpt", "remoteThreadId": EDITED, "title": "Soak edits"})["id"]
        self.edited += 1
        node = "m-edit-%d" % self.edited
        old = "Edited message %d" % self.edited
        new = old + " (edited)"
        with self.state.lock:
            self.state.shown_messages[EDITED] = [{"role": "user", "id": node, "text": old},
                                                 {"role": "assistant", "id": "r-" + node, "text": "Hi"}]
            edits = len(self.state.edits)
        sent = len(self.state.received)
        args = {"threadId": self.edit_thread, "service": "chatgpt", "remoteThreadId": EDITED,
                "messageNodeId": node, "oldText": old, "newText": new}
        deadline = harness.deadline(60)
        while True:
            try:
                self.s.invoke("edit_message_via_provider", args)
                break
            except AssertionError as e:
                # A send stopped or reloaded just before counts as on its way until it ends.
                if "still coming in" not in str(e) or time.time() > deadline:
                    self.problem("edit_other", "the edit after %s was refused: %s" % (text, e))
                    return
                time.sleep(1)
        deadline = harness.deadline(60)
        while time.time() < deadline and len(self.state.edits) == edits:
            time.sleep(0.3)
        with self.state.lock:
            made = list(self.state.edits[edits:])
        if made != [(EDITED, node, new)]:
            self.problem("edit_other", "the edit after %s made %r" % (text, made))
        if len(self.state.received) != sent:
            self.problem("edit_other", "the edit after %s sent a message" % text)
        self.show(CONV)

    def check(self):
        """Every rule, counted over all sends; problems are (kind, text)."""
        s = self.s
        # Stopped and reloaded sends are settled by the page's last report or the watchdog.
        for attempt, _, _ in self.sends:
            self.final(attempt)
        # A late report comes from a page: once the service has ended every reply it began, a
        # call of the page goes the way its reports go, after them.
        self.state.wait_replies_ended(len(self.state.received))
        self.program.invoke(CHATGPT, "debug_log", {"message": "[e2e] every reply has ended"})
        kind_of_text = {text: kind for _, text, kind in self.sends}
        kind_of_reply = {reply_for(text): kind for text, kind in kind_of_text.items()}
        statuses = {}
        for attempt, text, kind in self.sends:
            rows = s.query("SELECT status, last_error FROM send_attempts WHERE id = ?", attempt)
            if len(rows) != 1 or rows[0][0] not in FINAL:
                self.problem(kind, "%s has no end state: %r" % (attempt, rows))
                continue
            status = rows[0][0]
            statuses.setdefault(kind, {}).setdefault(status, 0)
            statuses[kind][status] += 1
            first = self.ended.get(attempt)
            # One end state, kept; only a late real reply of a failed send may still land.
            if first and status != first and not (first == "failed" and status == "local_final_pending_confirmation"):
                self.problem(kind, "%s ended %s, then became %s" % (attempt, first, status))
            replies = s.query("SELECT COUNT(*) FROM turns WHERE role = 'assistant' AND attempt_id = ?", attempt)[0][0]
            if replies > 1:
                self.problem(kind, "%s stored %d replies" % (attempt, replies))
            if attempt in self.retired and replies:
                self.problem(kind, "superseded %s stored a reply" % attempt)
            # Every stored reply is the one the page streamed, whole.
            if kind in ("plain", "late", "slow", "retry", "echo") and status == "local_final_pending_confirmation" \
                    and s.reply_of(attempt) != [self.state.reply_to(text)]:
                self.problem(kind, "%s stored %r, the page streamed %r" % (attempt, s.reply_of(attempt),
                                                                          self.state.reply_to(text)))
            if kind in ("plain", "late", "slow", "retry", "echo") and status != "local_final_pending_confirmation":
                self.problem(kind, "%s send %s ended %s (%s); its reports:\n%s" % (
                    kind, attempt, status, rows[0][1], "\n".join(log_lines(self.test.scratch.data_dir, attempt))))
        received = self.state.texts("chatgpt")
        for attempt in self.reloaded_mid_reply:
            status = self.ended.get(attempt)
            if status == "failed" or status == "abandoned":
                self.problem("reload_reply", "%s reloaded mid-reply ended %s: offered for a retry" % (attempt, status))
        # None is lost without being offered again, and none that went out is offered again.
        for kind, ends in (("kill", self.killed), ("stop_dead", self.stopped_dead)):
            for attempt, (status, offered, out) in ends.items():
                if not out and not offered:
                    self.problem(kind, "%s never went out and was not offered again (%s)" % (attempt, status))
                if out and offered:
                    self.problem(kind, "%s went out and was offered again (%s)" % (attempt, status))
        for text in sorted(set(received)):
            if received.count(text) > 1:
                self.problem(kind_of_text.get(text, "?"), "reached the provider %d times: %s"
                             % (received.count(text), text))
        # A Stop during the hand-off said what became of the message: gone out (once), or never
        # (and the user's second send of it went out once).
        for attempt, (text, went_out) in self.stop_said.items():
            if received.count(text) != 1:
                self.problem("handoff_stop", "%s: the Stop said %s, the message reached the provider %d times"
                             % (attempt, "gone out" if went_out else "never sent", received.count(text)))
        # A message is stored once: one user turn a send, and a retry's replacement retires the
        # turn it replaces (after a Stop during the hand-off the user sends the text again).
        for attempt, count in s.query("SELECT attempt_id, COUNT(*) FROM turns WHERE thread_id = ? AND role = 'user'"
                                      " GROUP BY 1 HAVING COUNT(*) > 1", self.thread):
            self.problem("?", "%d user turns for %s" % (count, attempt))
        live = s.query("SELECT json_extract(content_raw_json, '$.text'), COUNT(*) FROM turns WHERE thread_id = ?"
                       " AND role = 'user' AND COALESCE(sync_state, '') != 'retry_superseded' GROUP BY 1",
                       self.thread)
        for text, count in live:
            if count > 1 and kind_of_text.get(text) != "handoff_stop":
                self.problem(kind_of_text.get(text, "?"), "user turn stored %d times: %s" % (count, text))
        stored = s.query("SELECT json_extract(content_raw_json, '$.text'), COUNT(*) FROM turns WHERE thread_id = ?"
                         " AND role = 'assistant' GROUP BY 1", self.thread)
        for text, count in stored:
            if count > 1 and text not in self.echoes:
                self.problem(kind_of_reply.get(text, "?"), "reply stored %d times: %s" % (count, text))
        return statuses, received


# The workspace page, driven as a user drives it.
ROW = "document.querySelector('.thread-item[data-thread-id=\"%s\"]')"
OPEN = "var r = " + ROW + "; if (!r) return false; r.click(); return true;"
SHOWN = "return (%s || {classList: {contains: () => false}}).classList.contains('active');" % ROW
ACTIVE = "var r = document.querySelector('.thread-item.active'); return r ? r.getAttribute('data-thread-id') : null;"
TYPE_AND_ENTER = """
var input = document.getElementById('composer-input');
if (input.disabled) return 'disabled';
input.value = %s;
input.dispatchEvent(new Event('input', {bubbles: true}));
input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
return 'typed';
"""
COMPOSER = """
var input = document.getElementById('composer-input'), send = document.getElementById('composer-send');
return {disabled: input.disabled, button: send.textContent, value: input.value};
"""
# Opens the editor of the thread's earlier message, if the transcript offers it, and saves a
# changed text.
EDIT = """
var turns = document.querySelectorAll('#turn-list article.turn');
for (var i = 0; i < turns.length; i++) {
  var buttons = turns[i].querySelectorAll('button');
  for (var j = 0; j < buttons.length; j++) {
    if (buttons[j].textContent === 'Edit') { buttons[j].click(); return 'opened'; }
  }
}
return 'none';
"""
SAVE_EDIT = """
var input = document.querySelector('.turn-edit-input');
if (!input) return 'none';
input.value = input.value + ' (edited)';
input.dispatchEvent(new Event('input', {bubbles: true}));
var save = Array.from(document.querySelectorAll('.turn-edit-button')).find(function (b) { return b.textContent === 'Save'; });
if (!save) return 'none';
save.click();
return 'saved';
"""


def seed_threads(database, threads, now_ms):
    db = sqlite3.connect(database)
    try:
        for n, (thread_id, remote, title) in enumerate(threads):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, 'chatgpt', ?, ?, ?, 'imported')", (thread_id, remote, title, now_ms - n))
            db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                           " artifact_type, artifact_source, created_at, has_images, has_artifacts)"
                           " VALUES (?, ?, ?, NULL, ?, NULL, NULL, ?, 0, 0)",
                           [(thread_id + "_u0", thread_id, "user", json.dumps({"text": "Earlier in " + title}),
                             now_ms - 60000),
                            (thread_id + "_a0", thread_id, "assistant", json.dumps({"text": "Earlier reply."}),
                             now_ms - 30000)])
        db.commit()
    finally:
        db.close()


class SoakTest(harness.ProgramTest):
    CHUNK_DELAY = 0.03
    # 60 s of the watchdog become 9 s, 150 s become 22.5 s: short enough for the stalls,
    # long enough that a plain send on a loaded machine is accepted before it.
    ARGS = ["--watchdog-per-mille=150"]

    @classmethod
    def setUpClass(cls):
        cls.server = provider_fixture.ProviderServer()
        cls.server.state.chunk_delay = cls.CHUNK_DELAY
        # A sign-in host of its own: any page off the ChatGPT host asks for a sign-in.
        cls.sign_in = harness.FixtureServer(root="signin")

    @classmethod
    def tearDownClass(cls):
        cls.sign_in.close()
        super().tearDownClass()

    @staticmethod
    def accept_terms(program):
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")

    def judge(self, problems, summary):
        """Fails on every rule break except those of endings waiting on a mend elsewhere."""
        strict = os.environ.get("ORV_SOAK_STRICT") == "1"
        pending = [(k, t) for k, t in problems if k in PENDING and not strict]
        print("%s; %d rule breaks, %d of them waiting on a mend" % (summary, len(problems), len(pending)))
        for kind, text in problems:
            print("soak: %s (%s): %s" % ("pending" if (kind, text) in pending else "rule break", kind, text))
        self.assertEqual([p for p in problems if p not in pending], [])


class SendSoakTest(SoakTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Only the kill endings' own conversations are served to a sync: the others' stored
        # copies stay as their sends left them.
        cls.server.state.serve_conversations = True
        cls.server.state.unserved = {CONV, OTHER, EDITED}

    def test_every_send_ends_once_and_no_message_is_sent_twice(self):
        count = int(os.environ.get("ORV_SOAK_SENDS", "16"))
        seeds = [int(x) for x in os.environ.get("ORV_SOAK_SEEDS", os.environ.get("ORV_SOAK_SEED", "19")).split(",")]
        program = self.start(extra_args=self.ARGS)
        self.accept_terms(program)
        s = Sender(program, self.scratch.data_dir)
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": CONV,
                                                            "title": "Soak"})["id"]
        soak = Soak(self, program, s, thread)
        soak.read_notes()
        soak.show(CONV)
        started = time.time()
        for seed in seeds:
            soak.run(seed, count)
        statuses, received = soak.check()
        kinds = {}
        for _, _, kind in soak.sends:
            kinds[kind] = kinds.get(kind, 0) + 1
        killed = {}
        for ends in (soak.killed, soak.stopped_dead):
            for status, offered, out in ends.values():
                key = "%s%s%s" % (status, ", offered again" if offered else "", ", went out" if out else "")
                killed[key] = killed.get(key, 0) + 1
        self.judge(soak.problems, "soak: seeds %r, %d sends %r in %.0f s; end states %r; %d messages reached the page;"
                   " kills and stops on a dead click: %r, %d before the turn was stored; syncs that waited for"
                   " a send on its way: %r"
                   % (seeds, len(soak.sends), kinds, time.time() - started, statuses, len(received), killed,
                      soak.killed_unstored, {a: sorted(w) for a, w in soak.sync_waited.items()}))


class WorkspaceSoakTest(SoakTest):
    """Sends typed in the workspace: another thread opened while the reply streams and back, and
    an edit tried during a send. The composer must never stay locked once its send ended."""
    CHUNK_DELAY = 0.6

    def test_a_send_belongs_to_its_thread(self):
        rounds = int(os.environ.get("ORV_SOAK_UI_ROUNDS", "1"))
        program = self.start()
        self.accept_terms(program)
        program.stop()
        a, b = "thread_soak_a", "thread_soak_b"
        seed_threads("%s/orvanel.sqlite" % self.scratch.data_dir,
                     [(a, CONV, "Soak A"), (b, OTHER, "Soak B")], int(time.time() * 1000))
        # The watchdog's deadlines shortened as in the soak above.
        program = self.start(extra_args=["--watchdog-per-mille=150"])
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        s = Sender(program, self.scratch.data_dir)
        state = self.server.state
        problems = []
        sends = []

        def open_thread(thread):
            program.wait_for(MAIN, OPEN % thread, timeout=30)
            program.wait_for(MAIN, SHOWN % thread, timeout=30)

        def attempt_of(text):
            rows = s.query("SELECT attempt_id FROM turns WHERE role = 'user' AND json_extract(content_raw_json, '$.text') = ?",
                           text)
            return rows[0][0] if rows else None

        def typed_send(text):
            self.assertEqual(program.wait_for(MAIN, TYPE_AND_ENTER % json.dumps(text), timeout=30), "typed")
            deadline = harness.deadline(60)
            while time.time() < deadline and not attempt_of(text):
                time.sleep(0.3)
            attempt = attempt_of(text)
            self.assertTrue(attempt, "the typed message was never stored: %s (composer %r, hint %r)" % (
                text, program.eval(MAIN, COMPOSER),
                program.eval(MAIN, "return document.getElementById('composer-hint').textContent;")))
            sends.append(attempt)
            return attempt

        def unlocked_after(kind, attempt):
            try:
                s.wait_final(attempt, timeout=90)
            except AssertionError as e:
                problems.append((kind, str(e)))
            deadline = harness.deadline(20)
            shown = program.eval(MAIN, COMPOSER)
            while time.time() < deadline and (shown["disabled"] or shown["button"] != "\u2191"):
                time.sleep(0.3)
                shown = program.eval(MAIN, COMPOSER)
            if shown["disabled"] or shown["button"] != "\u2191":
                problems.append((kind, "composer locked after %s ended %s: %r"
                                 % (attempt, s.attempt_status(attempt), shown)))

        try:
            for n in range(rounds):
                if os.environ.get("ORV_SOAK_DEBUG"):
                    s.invoke("debug_log", {"message": "[soak] workspace round %d" % n})
                # Another thread opened while the reply streams; Enter there sends and stops nothing.
                open_thread(a)
                text = "ui soak %d in A" % n
                # A's reply waits after its first chunk until B has been tried, so it is still due
                # when Enter is pressed there, however slowly the machine opens B.
                state.hold.clear()
                attempt = typed_send(text)
                # Its first chunk ("Fixture reply to: ui") is the start of the earlier replies, so
                # the page shows no stream until the reply goes on; accepted, it is due.
                s.wait_status(attempt, "accepted", timeout=60)
                deadline = harness.deadline(30)
                while time.time() < deadline and text not in state.texts("chatgpt"):
                    time.sleep(0.2)
                open_thread(b)
                before = len(state.texts("chatgpt"))
                if s.attempt_status(attempt) not in ("accepted", "streaming"):
                    problems.append(("switch", "round %d: A's reply %s ended %s before Enter in B, held after its first chunk"
                                     % (n, attempt, s.attempt_status(attempt))))
                refused = program.output_mark()
                if program.eval(MAIN, TYPE_AND_ENTER % json.dumps("typed in B %d" % n)) == "typed":
                    try:
                        program.wait_output("[composer] not sent: a reply is still coming in another thread",
                                            timeout=30, since=refused)
                    except AssertionError:
                        problems.append(("switch", "round %d: Enter in B was not refused during A's reply (%s %s)"
                                         % (n, attempt, s.attempt_status(attempt))))
                if attempt_of("typed in B %d" % n) or len(state.texts("chatgpt")) != before:
                    problems.append(("switch", "round %d: Enter in B sent a message during A's reply" % n))
                state.hold.set()
                if attempt in (program.eval(CHATGPT, "return [...(window.__orvanelCanceledBridgeAttempts || [])];") or []):
                    problems.append(("switch", "Enter in B stopped A's reply %s" % attempt))
                open_thread(a)
                unlocked_after("switch", attempt)
                program.eval(MAIN, "document.getElementById('composer-input').value = ''; return true;")
                if s.attempt_status(attempt) != "local_final_pending_confirmation" or len(s.reply_of(attempt)) != 1:
                    problems.append(("switch", "%s ended %s with replies %r" % (attempt, s.attempt_status(attempt),
                                                                                 s.reply_of(attempt))))
                elif s.reply_of(attempt) != [reply_for(text)]:
                    problems.append(("switch", "%s stored its reply as %r" % (attempt, s.reply_of(attempt))))

                # An edit tried while a send runs.
                text = "ui soak %d edit" % n
                attempt = typed_send(text)
                s.wait_status(attempt, "accepted", timeout=60)
                before = len(state.texts("chatgpt"))
                offered = program.eval(MAIN, EDIT)
                if offered == "opened":
                    problems.append(("edit", "Edit was offered while %s was in flight" % attempt))
                    program.wait_for(MAIN, "return !!document.querySelector('.turn-edit-input');", timeout=10)
                    program.eval(MAIN, SAVE_EDIT)
                unlocked_after("edit", attempt)
                time.sleep(1)
                if len(state.texts("chatgpt")) > before + 1:
                    problems.append(("edit", "the edit during %s sent another message" % attempt))
        except AssertionError as e:
            # A wait that ran out ends the rounds; the debug output below still comes.
            problems.append(("switch", "the rounds stopped: %s" % e))
        finally:
            state.hold.set()
        received = state.texts("chatgpt")
        for text in sorted(set(received)):
            if received.count(text) > 1:
                problems.append(("switch", "reached the provider %d times: %s" % (received.count(text), text)))
        for attempt in sends:
            if s.attempt_status(attempt) not in FINAL:
                problems.append(("switch", "%s has no end state" % attempt))
        if problems and os.environ.get("ORV_SOAK_DEBUG"):
            print("".join(line for line in program.output if "page started" in line or "page finished" in line))
            with open(os.path.join(self.scratch.data_dir, "bridge.log"), encoding="utf-8", errors="replace") as f:
                log = f.read()
            print(log[-6000:])
            # The whole of both, to read beside the rounds' marks.
            os.makedirs(harness.ARTIFACTS, exist_ok=True)
            for name, text in (("soak-workspace-output.log", "".join(program.output)),
                               ("soak-workspace-bridge.log", log)):
                with open(os.path.join(harness.ARTIFACTS, name), "w", encoding="utf-8") as f:
                    f.write(text)
            print("the program's output and bridge.log are in %s" % harness.ARTIFACTS)
        self.judge(problems, "soak (workspace): %d rounds, %d sends" % (rounds, len(sends)))


if __name__ == "__main__":
    import unittest
    unittest.main()
