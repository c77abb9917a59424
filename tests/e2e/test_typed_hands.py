"""What the user types through the X server's keyboard, in the real program: an open editor
keeps the typed words across a streamed reply and the confirming sync, and Save sends them;
the composer holds 200 characters typed 30 ms apart within a tenth of a second of the last key
while a reply streams, as a plain field in the same page does; the thread menu opens and hides
a thread from the keyboard alone; a closed workspace leaves no window of the program mapped.
Runs on a display of its own: the keys go to whichever window has the focus."""
import json
import os
import re
import subprocess
import shutil
import sys
import time
import unittest

import harness
import test_threads
from send_driver import CHATGPT, MAIN, Sender
from test_send_threads import CONV_A, CONV_B, SendThreadsCase, type_and_enter

WORKSPACE_TITLE = "Orvanel Local Workspace"
CHATGPT_TITLE = "Orvanel Provider - ChatGPT"

# Notes in the page when the field first holds the whole expected text, by the page's clock.
HELD_PROBE = """
  window.__held = window.__held || {};
  var key = %(key)s, expected = %(expected)s, field = %(field)s;
  window.__held[key] = {at: null, inputs: 0, times: []};
  field.addEventListener('input', function () {
    var held = window.__held[key];
    held.inputs += 1;
    held.times.push(Date.now());
    if (held.at === null && field.value === expected) held.at = Date.now();
  });
  return true;
"""

COMPOSER = "document.getElementById('composer-input')"
EDITOR = "document.querySelector('#turn-list .turn-edit-input')"
# A plain field beside the composer, for the baseline: no listener of the program's on it.
PLAIN = """
  var plain = document.getElementById('e2e-plain-field');
  if (!plain) {
    plain = document.createElement('textarea');
    plain.id = 'e2e-plain-field';
    plain.style.cssText = 'position:fixed;left:8px;top:8px;width:420px;height:80px;z-index:2147483647';
    document.body.appendChild(plain);
  }
  return true;
"""

# Two hundred characters a user might type, every key on the main rows of the keyboard.
TWO_HUNDRED = ("Could you compare the two plans for the trip to Oslo in May, with trains, ferries and "
               "hotels near the harbour? I would like prices, times and a short list of museums; thanks "
               "a lot for all 3 of them!!!")[:200]
assert len(TWO_HUNDRED) == 200, len(TWO_HUNDRED)


def typed(program, text="", keys=(), delay_ms=30, label=MAIN):
    """Types through the X server into the window (given the focus first); the answer carries the
    wall-clock milliseconds of the first and last key."""
    seconds = (len(text) + len(keys)) * delay_ms / 1000.0
    answer = program.request("type", timeout=30 + seconds * 3, text=text, keys=list(keys), delay_ms=delay_ms,
                             label=label)
    if not answer.get("ok"):
        raise AssertionError("typing failed: %r" % (answer,))
    return answer


def probe(program, key, field, expected):
    program.eval(MAIN, HELD_PROBE % {"key": json.dumps(key), "expected": json.dumps(expected), "field": field})


def held(program, key, field, expected, keys):
    """Waits until the field holds the text; the page's time for that, in ms after the last key."""
    program.wait_for(MAIN, "return %s.value === %s;" % (field, json.dumps(expected)), timeout=20)
    note = program.eval(MAIN, "return window.__held[%s];" % json.dumps(key))
    return note["at"] - keys["last_ms"], note["inputs"]


def slowest_key(program, key, keys, reached):
    """Where the slowest key of a turn waited: from the X server to the program (its main loop
    handing the key to GTK), and from there to the page's input event."""
    times = program.eval(MAIN, "return window.__held[%s].times;" % json.dumps(key))
    count = min(len(times), len(keys["sent_ms"]), len(reached))
    if count == 0:
        return None
    worst = max(range(count), key=lambda i: times[i] - keys["sent_ms"][i])
    return {"ms": times[worst] - keys["sent_ms"][worst], "to_program": reached[worst] - keys["sent_ms"][worst],
            "to_page": times[worst] - reached[worst]}


class TypedHandsCase(SendThreadsCase):
    chunk_delay = 0.05

    def setUp(self):
        super().setUp()
        parts = self.server.state.parts
        self.addCleanup(setattr, self.server.state, "parts", parts)


class ComposerTypingTest(TypedHandsCase):
    """The composer holds every key typed while a reply streams. Run by hand as a bench
    (ORV_TYPING_BENCH=1), its median time from the last key to the whole text held must lie
    within a tenth of a second (times the machine's factor) of a plain field's in the same page
    and run, typed in turns, so that what the load does to both is not laid at the composer's
    door."""

    ROUNDS = 3

    def test_the_composer_holds_two_hundred_typed_characters_at_once_during_a_streaming_reply(self):
        self.store_alpha_and_beta()
        # A reply long enough to stream all through every round of typing: its pace is the
        # fixture's clock, the typing's rounds take longer on a busy machine.
        self.server.state.parts = int(1000 * harness.SLOW)
        program, s = self.start_on_alpha()
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        type_and_enter(program, "Tell me a long story")
        attempt = self.attempt_of(s, "thread_e2e_a", "Tell me a long story")
        s.wait_status(attempt, "streaming", timeout=60)
        # The composer of another thread takes messages while A's reply streams.
        self.open_row(program, "thread_e2e_b", "Beta")
        program.wait_for(MAIN, "return !%s.disabled;" % COMPOSER)
        program.eval(MAIN, PLAIN)

        lags = {"composer": [], "plain": []}
        slowest = {"composer": [], "plain": []}
        loop_stalls = []
        load_before = os.getloadavg()[0]
        for round_ in range(self.ROUNDS):
            for name, field in (("composer", COMPOSER), ("plain", "document.getElementById('e2e-plain-field')")):
                key = "%s%d" % (name, round_)
                program.eval(MAIN, "%s.value = ''; %s.focus(); return true;" % (field, field))
                probe(program, key, field, TWO_HUNDRED)
                program.request("watch", on=True)
                keys = typed(program, TWO_HUNDRED, delay_ms=30)
                self.assertEqual(keys["count"], 200)
                lag, inputs = held(program, key, field, TWO_HUNDRED, keys)
                watched = program.request("watch", on=False)
                lags[name].append(lag)
                slowest[name].append(slowest_key(program, key, keys, watched["keys"]))
                loop_stalls.append(max([0] + [ms for _, ms in watched["stalls"]]))
                self.assertEqual(inputs, 200, "one input a key")
        self.assertNotIn("done", s.statuses(attempt), "the reply was still streaming as the last key went in")
        median = {name: sorted(values)[len(values) // 2] for name, values in lags.items()}
        sys.stderr.write("\n[typing] 200 keys at 30 ms while a reply streams, last key to the whole text: composer"
                         " %s ms (median %d), plain field %s ms (median %d); load %.1f -> %.1f on %d cores, factor %.2f\n"
                         % (lags["composer"], median["composer"], lags["plain"], median["plain"], load_before,
                            os.getloadavg()[0], os.cpu_count(), harness.SLOW))
        sys.stderr.write("[typing] the slowest key of each turn (X server to program / program to page): %s; the"
                         " program's main loop, longest stall of each turn: %s ms\n" % ("; ".join(
                             "%s %s" % (name, ", ".join("%d ms (%d / %d)" % (k["ms"], k["to_program"], k["to_page"])
                                                        if k else "-" for k in slowest[name]))
                             for name in ("composer", "plain")), loop_stalls))
        # The lag is a figure, measured by hand (ORV_TYPING_BENCH=1): the suite holds what was
        # typed, never how fast, as a busy machine stalls any field at times.
        if os.environ.get("ORV_TYPING_BENCH") == "1":
            self.assertLessEqual(median["composer"], median["plain"] + harness.scaled(0.1) * 1000, lags)
        # Nothing the stream did meanwhile took what was typed out of the composer.
        self.assertEqual(program.eval(MAIN, "return %s.value;" % COMPOSER), TWO_HUNDRED)


class EditorTypingTest(TypedHandsCase):
    def store_alpha_with_node_ids(self):
        """Alpha's first message carries its node id, and the service's copy of the conversation
        holds it, so the confirming sync keeps it."""
        now = int(time.time() * 1000)

        def fill(db):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES ('thread_e2e_a', 'chatgpt', ?, 'Alpha', ?, 'imported')", (CONV_A, now))
            db.execute("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " created_at, sync_state, provider_node_id) VALUES ('thread_e2e_a_0', 'thread_e2e_a', 'user',"
                       " '', ?, ?, 'provider_imported', 'm-thread_e2e_a')",
                       (json.dumps({"sourceNodeId": "m-thread_e2e_a", "text": "Hello Alpha"}, sort_keys=True), now - 2000))
            test_threads.add_turn(db, "thread_e2e_a_1", "thread_e2e_a", "assistant", "Hi from Alpha", now - 1000)

        test_threads.prepare_store(self, fill)
        state = self.server.state
        state.serve_conversations = True
        with state.lock:
            state.conversations[CONV_A] = [("Hello Alpha", "Hi from Alpha", "m-thread_e2e_a", "r-thread_e2e_a")]
            state.shown_messages[CONV_A] = [{"role": "user", "id": "m-thread_e2e_a", "text": "Hello Alpha"},
                                           {"role": "assistant", "id": "r-thread_e2e_a", "text": "Hi from Alpha"}]

    def show_sent_messages(self):
        """The service's page shows what it was sent once reloaded, as the real one does."""
        state = self.server.state
        with state.lock:
            shown = []
            for pair in state.conversations.get(CONV_A, []):
                shown += [{"role": "user", "id": pair[2], "text": pair[0]},
                          {"role": "assistant", "id": pair[3], "text": pair[1]}]
            state.shown_messages[CONV_A] = shown

    def type_and_send(self, program, text):
        """Into the composer, then Enter, each key through the X server."""
        program.eval(MAIN, "%s.focus(); return true;" % COMPOSER)
        typed(program, text)
        program.wait_for(MAIN, "return %s.value === %s;" % (COMPOSER, json.dumps(text)), timeout=20)
        typed(program, keys=["Return"], delay_ms=0)

    def editor_holds(self, program, text):
        """What the user sees before pressing a button: the editor holding every typed key."""
        program.wait_for(MAIN, "var i = %s; return !!i && i.value === %s;" % (EDITOR, json.dumps(text)), timeout=20)

    def open_editor(self, program, turn_id):
        program.eval(MAIN, """
          var turn = document.querySelector('#turn-list [data-turn-id=%s]');
          Array.from(turn.querySelectorAll('button')).find(function (b) { return b.textContent === 'Edit'; }).click();
          return true;""" % json.dumps(turn_id))
        program.wait_for(MAIN, "return document.activeElement === %s;" % EDITOR, timeout=10)

    def editor(self, program):
        return program.eval(MAIN, """
          var input = %s;
          var turn = input && input.closest('[data-turn-id]');
          return input && {value: input.value, turn: turn ? turn.dataset.turnId : null,
                           focused: document.activeElement === input};""" % EDITOR)

    def wait_confirmed(self, s, attempt):
        deadline = harness.deadline(90)
        while s.attempt_status(attempt) != "confirmed":
            self.assertLess(time.time(), deadline, "no confirming sync: %s" % s.attempt_status(attempt))
            time.sleep(0.3)

    def save_and_wait(self, program):
        program.eval(MAIN, "Array.from(document.querySelectorAll('.turn-edit-button')).find(function (b) {"
                           " return b.textContent === 'Save'; }).click(); return true;")
        program.wait_for(MAIN, "return document.getElementById('composer-hint').textContent.indexOf('Edit sent') === 0;",
                         timeout=60)
        with self.server.state.lock:
            return list(self.server.state.edits)

    def test_an_older_messages_editor_keeps_the_words_typed_while_a_reply_streams_and_syncs(self):
        self.store_alpha_with_node_ids()
        program, s = self.start_on_alpha()
        program.wait_for(CHATGPT, "return document.querySelectorAll('[data-message-author-role=user]').length === 1;")
        self.open_editor(program, "thread_e2e_a_0")
        typed(program, keys=["ctrl+End"], delay_ms=0)
        typed(program, " typed first")
        self.editor_holds(program, "Hello Alpha typed first")

        # A message goes out from the composer by the keyboard, its reply held mid-way.
        self.server.state.hold.clear()
        self.type_and_send(program, "Question for Alpha")
        attempt = self.attempt_of(s, "thread_e2e_a", "Question for Alpha")
        s.wait_status(attempt, "streaming", timeout=60)
        self.show_sent_messages()
        program.eval(MAIN, "var i = %s; i.focus(); i.setSelectionRange(i.value.length, i.value.length); return true;"
                     % EDITOR)
        typed(program, " while it streams")
        self.editor_holds(program, "Hello Alpha typed first while it streams")
        self.server.state.hold.set()
        s.wait_status(attempt, "done", timeout=90)
        after_stream = self.editor(program)
        self.assertEqual(after_stream["value"], "Hello Alpha typed first while it streams", after_stream)
        self.assertTrue(after_stream["focused"], after_stream)
        typed(program, " and syncs")
        self.editor_holds(program, "Hello Alpha typed first while it streams and syncs")
        self.wait_confirmed(s, attempt)
        after_sync = self.editor(program)
        self.assertEqual((after_sync["value"], after_sync["turn"]),
                         ("Hello Alpha typed first while it streams and syncs", "thread_e2e_a_0"), after_sync)

        edits = self.save_and_wait(program)
        self.assertEqual(edits, [(CONV_A, "m-thread_e2e_a", "Hello Alpha typed first while it streams and syncs")])

    def test_the_new_messages_editor_opened_at_once_keeps_its_words_through_the_confirming_sync(self):
        self.store_alpha_with_node_ids()
        program, s = self.start_on_alpha()
        program.wait_for(CHATGPT, "return document.querySelectorAll('[data-message-author-role=user]').length === 1;")
        self.type_and_send(program, "Plan a day in Bergen")
        attempt = self.attempt_of(s, "thread_e2e_a", "Plan a day in Bergen")
        local_turn = s.query("SELECT id FROM turns WHERE attempt_id = ? AND role = 'user'", attempt)[0][0]
        s.wait_status(attempt, "streaming", timeout=60)
        self.show_sent_messages()
        # Edit is offered once the send has settled, and taken at once.
        program.wait_for(MAIN, """
          var turn = document.querySelector('#turn-list [data-turn-id=%s]');
          return !!turn && Array.from(turn.querySelectorAll('button')).some(function (b) { return b.textContent === 'Edit'; });"""
                         % json.dumps(local_turn), timeout=90)
        self.open_editor(program, local_turn)
        self.assertNotEqual(s.attempt_status(attempt), "confirmed", "the editor opened before the sync")
        typed(program, keys=["ctrl+a"], delay_ms=0)
        typed(program, "Plan a day in Bergen by boat")
        self.editor_holds(program, "Plan a day in Bergen by boat")
        self.wait_confirmed(s, attempt)
        # The sync names the turn after the service's message; the editor follows it.
        renamed = s.query("SELECT id FROM turns WHERE thread_id = 'thread_e2e_a' AND role = 'user'"
                          " AND json_extract(content_raw_json, '$.text') = 'Plan a day in Bergen'")
        self.assertEqual(len(renamed), 1, renamed)
        program.wait_for(MAIN, "return !!document.querySelector('#turn-list [data-turn-id=%s]');"
                         % json.dumps(renamed[0][0]), timeout=30)
        editor = self.editor(program)
        self.assertEqual((editor["value"], editor["turn"]), ("Plan a day in Bergen by boat", renamed[0][0]), editor)
        typed(program, " and train")
        self.editor_holds(program, "Plan a day in Bergen by boat and train")
        with self.server.state.lock:
            node = self.server.state.conversations[CONV_A][-1][2]
        edits = self.save_and_wait(program)
        self.assertEqual(edits, [(CONV_A, node, "Plan a day in Bergen by boat and train")])


class KeyboardMenuTest(TypedHandsCase):
    def test_a_thread_is_hidden_from_its_menu_by_the_keyboard_alone(self):
        self.store_alpha_and_beta()
        program, s = self.start_on_alpha()
        for thread_id, opener in (("thread_e2e_b", ["Shift+F10"]), ("thread_e2e_a", ["Menu"])):
            program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').focus(); return true;"
                         % json.dumps(thread_id))
            typed(program, keys=opener, delay_ms=0)
            menu = program.wait_for(MAIN, """
              var menu = document.querySelector('.ov-context-menu');
              return !!menu && menu.contains(document.activeElement) && {thread: menu.dataset.threadId,
                focused: document.activeElement.textContent};""", timeout=10)
            self.assertEqual(menu, {"thread": thread_id, "focused": "Rename"}, opener)
            typed(program, keys=["Down"], delay_ms=0)
            program.wait_for(MAIN, "return document.activeElement.textContent === 'Hide thread';", timeout=10)
            typed(program, keys=["Return"], delay_ms=0)
            self.wait_until("%s hidden" % thread_id, lambda: s.query(
                "SELECT user_hidden FROM threads WHERE id = ?", thread_id) == [(1,)], timeout=20)
            program.wait_for(MAIN, "return !document.querySelector('.ov-context-menu');", timeout=10)


def viewable_by_xwininfo(env, title_part):
    """The X server's own listing: ids of windows whose name holds the text, mapped and viewable."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, check=True).stdout
    ids = re.findall(r"^\s*(0x[0-9a-f]+) \"([^\"]*)\"", tree, re.M)
    shown = []
    for wid, name in ids:
        if title_part not in name:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            shown.append(name)
    return shown


class ClosedWorkspaceTest(TypedHandsCase):
    def mapped_titles(self, program):
        return sorted(w["title"] for w in program.request("mapped")["windows"] if w["ours"])

    def test_a_closed_workspace_leaves_no_window_of_the_program_mapped(self):
        if not shutil.which("xwininfo"):
            self.skipTest("xwininfo is not installed (x11-utils)")
        self.store_alpha_and_beta()
        program, s = self.start_on_alpha()
        for opened in (False, True):
            if opened:
                # A provider window the user opened on purpose stays where it is.
                self.assertEqual(program.invoke(MAIN, "open_service_window", {"service": "chatgpt"}), {"ok": None})
                self.wait_until("ChatGPT shown", lambda: program.windows()[CHATGPT]["visible"] is True)
            # The workspace and the ChatGPT window (parked behind it, or opened) are mapped.
            self.wait_until("the workspace and the ChatGPT window mapped", lambda: self.mapped_titles(program) ==
                            [WORKSPACE_TITLE, CHATGPT_TITLE] or self.mapped_titles(program))
            before = self.mapped_titles(program)
            program.request("close", label=MAIN)
            expected = [CHATGPT_TITLE] if opened else []
            self.wait_until("only the opened windows mapped", lambda: self.mapped_titles(program) == expected
                            or self.mapped_titles(program), timeout=20)
            time.sleep(harness.scaled(0.5))
            self.assertEqual(self.mapped_titles(program), expected, before)
            self.assertEqual(viewable_by_xwininfo(self.scratch.env, "Orvanel"), expected)
            os.makedirs(harness.ARTIFACTS, exist_ok=True)
            name = "workspace-closed-%s.png" % ("provider-opened" if opened else "parked")
            shot = program.request("screen", path=os.path.join(harness.ARTIFACTS, name))
            self.assertTrue(shot.get("ok"), shot)
            # A second launch brings the workspace back.
            harness.launch_second(self.scratch, self.server)
            self.wait_until("the workspace back", lambda: WORKSPACE_TITLE in self.mapped_titles(program))


if __name__ == "__main__":
    unittest.main()
