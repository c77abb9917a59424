"""Pictures of the whole screen as the X server holds it (build/e2e-artifacts/), for a look by
eye, each with the facts it shows checked first: the parked provider windows wholly behind the
workspace at its minimum size under a window manager, each in its turn; the stuck preview's question in front of
the frozen preview; the first start offline, red and true, and a New Chat sent offline twice
that keeps its own name and time. Runs on a display of its own."""
import json
import os
import sqlite3
import time
import unittest

import harness
import provider_fixture
import test_window_order
from test_artifact_frame import LOOP_THREAD, loop_rows, seed_turns, set_last_service
from test_service_windows import within
from test_unreachable_and_first_sync import Nowhere, STATUS, agree

MAIN, CHATGPT, CLAUDE, PREVIEW = ("workspace-shell", "chatgpt-service-native", "claude-service-native",
                                  "artifact-preview")


def screen(program, name):
    os.makedirs(harness.ARTIFACTS, exist_ok=True)
    path = os.path.join(harness.ARTIFACTS, name)
    shot = program.request("screen", path=path)
    if not shot.get("ok"):
        raise AssertionError("no picture of the screen: %r" % (shot,))
    return path, shot["distinct_colors"]


class ParkedAtMinimumSizeTest(provider_fixture.ProviderTest):
    start_window_manager = test_window_order.WindowOrderTest.start_window_manager

    def behind(self, program, labels):
        """True when every window lies wholly inside the workspace's rectangle, frame and all,
        and under it in the X stacking order; else what was seen."""
        w = program.windows()
        stack = program.stack()
        ok = all(w[l]["visible"] and within(w[l], w[MAIN]) and l in stack and MAIN in stack and
                 stack.index(l) < stack.index(MAIN) for l in labels)
        return True if ok else {"windows": {l: w[l] for l in labels + [MAIN]}, "stack": stack}

    def test_the_parked_windows_lie_behind_the_workspace_at_its_minimum_size(self):
        self.start_window_manager()
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.wait_for(CHATGPT, harness.LOADED)
        # Smaller than the workspace allows: it stops at its minimum size.
        program.request("resize", label=MAIN, width=600, height=400)
        self.wait_until("the workspace at its minimum size",
                        lambda: program.windows()[MAIN]["inner_size"] == [1100, 760] or program.windows()[MAIN])
        # The open tab's provider window is the one parked; choosing the other tab parks its own.
        for service, label in (("chatgpt", CHATGPT), ("claude", CLAUDE)):
            self.assertEqual(program.invoke(MAIN, "reveal_service_window", {"service": service}), {"ok": None})
            self.wait_until("%s parked behind the workspace" % service, lambda: self.behind(program, [label]))
            # A late move by the window manager would show after a moment.
            time.sleep(harness.scaled(1))
            self.assertIs(self.behind(program, [label]), True)
            path, colours = screen(program, "screen-parked-%s-at-minimum-size.png" % service)
            self.assertGreater(colours, 8, "the screen looks blank: " + path)


class StuckPreviewTest(provider_fixture.ProviderTest):
    def test_the_stuck_previews_question_is_in_front_of_the_preview(self):
        self.first_run_with_terms_accepted()
        seed_turns(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), loop_rows(int(time.time() * 1000)))
        set_last_service(self.scratch.data_dir, "chatgpt")
        program = self.start()
        program.wait_for(MAIN, "return !!document.querySelector('#thread-list [data-thread-id=%s]');" % LOOP_THREAD)
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;" % LOOP_THREAD)
        program.wait_for(MAIN, "return !!document.querySelector('.turn-artifact-preview .artifact-open');")
        program.eval(MAIN, "document.querySelector('.turn-artifact-preview .artifact-open').click(); return true;")
        program.wait_for(MAIN, "var t = document.querySelector('.ov-modal-title');"
                               " return !!t && t.textContent === 'The artifact preview is not answering';", timeout=90)
        # The workspace, which asks, stands over the frozen preview.
        self.wait_until("the workspace over the preview", lambda: (lambda s: PREVIEW in s and MAIN in s and
                        s.index(PREVIEW) < s.index(MAIN) or s)(program.stack()), timeout=20)
        path, colours = screen(program, "screen-stuck-preview-question.png")
        self.assertGreater(colours, 8, "the screen looks blank: " + path)
        program.eval(MAIN, "document.querySelector('.ov-modal-actions .ov-modal-confirm').click(); return true;")
        self.wait_until("the preview window is gone", lambda: PREVIEW not in program.windows(), timeout=30)


class FirstStartOfflineTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = Nowhere()

    def thread_rows(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.scratch.data_dir, "orvanel.sqlite"), uri=True,
                             timeout=harness.scaled(10))
        try:
            return db.execute("SELECT title, last_updated, (SELECT COUNT(*) FROM turns WHERE thread_id = threads.id)"
                              " FROM threads WHERE origin_kind = 'local'").fetchall()
        finally:
            db.close()

    def test_the_first_start_offline_says_so_and_an_offline_new_chat_keeps_its_name_and_time(self):
        program = self.start(["--chatgpt-start=%s/" % self.server.origin])
        agree(program)
        unreachable = "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there."
        status = program.wait_for(MAIN, "var s = (function () {%s})(); return s.state === 'error' && s;" % STATUS, timeout=30)
        self.assertEqual(status, {"state": "error", "text": unreachable, "signOut": False})
        path, colours = screen(program, "screen-first-start-offline.png")
        self.assertGreater(colours, 8, "the screen looks blank: " + path)

        program.eval(MAIN, "document.getElementById('new-local-thread').click(); return true;")
        program.wait_for(MAIN, "var t = document.getElementById('thread-title'); return t && t.textContent === 'New Chat';")
        made = self.thread_rows()
        self.assertEqual([(t, n) for t, _, n in made], [("New Chat", 0)])
        row = "document.querySelector('#thread-list .thread-item.active, #thread-list .thread-item[aria-current]')"
        shown = program.eval(MAIN, "var r = %s; return r && r.textContent;" % row)
        for send in (1, 2):
            program.eval(MAIN, """var input = document.getElementById('composer-input');
              input.value = 'Are you there?';
              document.getElementById('composer-hint').textContent = '';
              document.getElementById('composer-form').requestSubmit(); return true;""")
            program.wait_for(MAIN, """var input = document.getElementById('composer-input');
              return !input.disabled && input.value !== '' && document.getElementById('composer-hint').textContent;""",
                             timeout=150)
            # Whatever later listing of the threads comes, the New Chat is as it was made.
            time.sleep(harness.scaled(1))
            self.assertEqual(self.thread_rows(), made, send)
            self.assertEqual(program.eval(MAIN, "var r = %s; return r && r.textContent;" % row), shown, send)
        path, colours = screen(program, "screen-offline-new-chat.png")
        self.assertGreater(colours, 8, "the screen looks blank: " + path)


if __name__ == "__main__":
    unittest.main()
