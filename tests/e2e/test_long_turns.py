"""Stored turns of any length leave the workspace answering: a turn of 100,000 tabs, one of
100,000 blanks and a 5 MB reply each open, and another thread opened right after shows within
seconds (the bound is generous: a run of blanks used to lay out for minutes). The store's page
carries only the reply's head; its rest and its Copy read it whole."""
import json
import os
import sqlite3
import time
import unittest

import harness
from test_transcript import BOOTED, MAIN

NORMAL = "thread_e2e_normal"
LONG = [
    ("thread_e2e_tabs", "user", "x" + "\t" * 100000 + "y"),
    ("thread_e2e_blanks", "user", "x" + " " * 100000 + "y"),
    ("thread_e2e_reply", "assistant", "".join("- item %d of a long list\n" % i for i in range(210000))),
]
LONG_TEXTS = [(thread, text) for thread, _, text in LONG]
# Seconds as on an idle machine: the bound follows the machine's factor, as the waits do.
OPEN_BOUND_S = 30
HEAD = ("var t = document.querySelector('#turn-list article.turn[data-turn-id=\"%s\"]');"
        " return {items: t.querySelectorAll('li').length, more: !!t.querySelector('button.turn-show-rest')};")
SHOWN = "var t = document.querySelector('#turn-list article.turn[data-turn-id=\"%s\"]'); return !!t;"
PAGE_ANSWER_BOUND = 1000000
TURN = "document.querySelector('#turn-list article.turn[data-turn-id=\"%s\"]')"
# "Copied" shows for little more than a second, less than one poll under load: the button's
# words are watched from the click on, and the wait reads what was seen.
COPY = ("var b = Array.from(%s.querySelectorAll('.turn-actions button'))"
        ".find(function (b) { return b.textContent === 'Copy'; }); window.__copySeen = [];"
        " new MutationObserver(function () { window.__copySeen.push(b.textContent); })"
        ".observe(b, {childList: true, characterData: true, subtree: true}); b.click(); return true;" % TURN)
COPIED = "return (window.__copySeen || []).indexOf('Copied') >= 0;"
MORE = "%s.querySelector('button.turn-show-rest').click(); return true;" % TURN
REST = "var t = %s; return !!t && !!t.querySelector('.turn-rest');" % TURN


def seed(database, now_ms, threads=None):
    """Local threads of one turn each, newest first: (thread id, title, role, text)."""
    if threads is None:
        threads = [(NORMAL, "Normal", "user", "A short question")] + [(t, t, r, text) for t, r, text in LONG]
    db = sqlite3.connect(database)
    try:
        for i, (thread, title, role, text) in enumerate(threads):
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, 'chatgpt', ?, ?, ?, 'local')", (thread, "local-" + thread, title, now_ms - i * 1000))
            db.execute("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " artifact_type, artifact_source, created_at, has_images, has_artifacts)"
                       " VALUES (?, ?, ?, NULL, ?, NULL, NULL, ?, 0, 0)",
                       ("turn_" + thread, thread, role, json.dumps({"text": text}), now_ms - 60000))
        db.commit()
    finally:
        db.close()


class LongTurnsTest(harness.ProgramTest):
    def open_thread(self, program, thread):
        started = time.time()
        program.eval(MAIN, "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click(); return true;" % thread)
        program.wait_for(MAIN, SHOWN % ("turn_" + thread), timeout=OPEN_BOUND_S + 30)
        return time.time() - started

    def test_long_turns_open_and_leave_the_workspace_answering(self):
        self.first_run_with_terms_accepted()
        seed(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), int(time.time() * 1000))

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return document.querySelectorAll('.thread-item[data-thread-id]').length >= 4;")
        figures = {}
        for thread, _, _ in LONG:
            figures[thread] = round(self.open_thread(program, thread), 2)
            self.assertLess(figures[thread], harness.scaled(OPEN_BOUND_S), figures)
            # What the reply lays out first is its head: a bounded number of boxes and a way to the rest.
            shown = program.eval(MAIN, HEAD % ("turn_" + thread))
            self.assertLessEqual(shown["items"], 1500, (thread, shown))
            if thread == "thread_e2e_reply":
                self.assertTrue(shown["more"], shown)
                self.check_reply_read_whole(program, thread, dict(LONG_TEXTS)[thread])
            after = self.open_thread(program, NORMAL)
            figures[thread + " then another"] = round(after, 2)
            self.assertLess(after, harness.scaled(OPEN_BOUND_S), figures)
        print("opening times (s):", figures)

    def check_reply_read_whole(self, program, thread, text):
        # The page's answer carries the head and the whole length, not 5 MB.
        page = program.invoke(MAIN, "list_turn_page_for_thread", {"threadId": thread, "limit": 20})
        self.assertIn("ok", page, page)
        self.assertLess(len(json.dumps(page["ok"])), PAGE_ANSWER_BOUND)
        self.assertEqual(page["ok"]["turns"][0]["content_cut"], {"text_length": len(text), "html_length": None})
        turn = "turn_" + thread
        program.eval(MAIN, COPY % turn)
        program.wait_for(MAIN, COPIED, timeout=OPEN_BOUND_S + 30)
        # The button says so as it hands the text over; the clipboard holds it once the call is through.
        copied = {}
        self.wait_until("the clipboard holds the copy", lambda: copied.update(program.request(
            "clipboard", timeout=OPEN_BOUND_S + 30)) or copied.get("text") is not None, timeout=OPEN_BOUND_S + 30)
        self.assertEqual(len(copied["text"]), len(text.strip()))
        self.assertEqual(copied["text"], text.strip())
        program.eval(MAIN, MORE % turn)
        program.wait_for(MAIN, REST % turn, timeout=OPEN_BOUND_S + 30)


if __name__ == "__main__":
    unittest.main()
