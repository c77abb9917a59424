"""Pictures of the workspace for a look by eye (build/e2e-artifacts/): a thread with a code
block whose last message failed to send, at the default window width. The terms gate and the
memory panel are pictured by their own tests. The failed message's Copy / Edit / Retry stand
under its text, never over it, and the navigation
buttons beside the turns."""
import os
import sqlite3
import time
import unittest

import harness
from test_transcript import BOOTED, MAIN, seed

THREAD = "thread_e2e_pictures"
FAILED = "turn_e2e_pictures_0004"

# Where the failed bubble's text ends and its actions begin, and whether an icon is an empty box.
LAYOUT = """
  var turn = document.querySelector('article.turn-failed');
  if (!turn) return null;
  var actions = turn.querySelector('.turn-actions');
  var text = actions.previousElementSibling;
  var buttons = Array.prototype.map.call(actions.querySelectorAll('button'), function (b) {
    var r = b.getBoundingClientRect(); return {label: b.textContent.trim(), top: r.top, height: r.height};
  });
  return {textBottom: text.getBoundingClientRect().bottom, actionsTop: actions.getBoundingClientRect().top,
          buttons: buttons, width: window.innerWidth,
          code: document.querySelectorAll('#turn-list pre code').length,
          listRight: document.getElementById('turn-list').getBoundingClientRect().right,
          railLeft: Math.min.apply(null, Array.prototype.map.call(
            document.querySelectorAll('.jump-controls .jump-button:not(.hidden)'),
            function (b) { return b.getBoundingClientRect().left; }))};
"""


class WorkspacePicturesTest(harness.ProgramTest):
    def test_a_thread_with_code_and_a_failed_message(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, BOOTED)
        program.stop()
        database = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        seed(database, int(time.time() * 1000) - 3600000, count=5, thread_id=THREAD, title="Pictures")
        db = sqlite3.connect(database)
        db.execute("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = ?", (FAILED,))
        db.commit()
        db.close()

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        layout = program.wait_for(MAIN, "var l = (function () {%s})(); return l && l.buttons.length && l;" % LAYOUT)
        self.assertEqual(layout["width"], 1440)
        self.assertGreater(layout["code"], 0)
        self.assertGreaterEqual(layout["actionsTop"], layout["textBottom"] - 0.5, layout)
        # The thread's navigation buttons stand beside the turns, not over their right edge.
        self.assertGreaterEqual(layout["railLeft"], layout["listRight"], layout)
        path, colours = program.snapshot(MAIN, "failed-message.png")
        self.assertGreater(colours, 8, "failed message snapshot looks blank: " + path)


if __name__ == "__main__":
    unittest.main()
