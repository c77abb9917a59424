"""An artifact preview in the real web view: a stored canvas artifact runs its own script, which
draws and writes into its own document, from the artifact origin; the workspace stays out of its
reach (touching `parent` throws, and no page call it forges gets through)."""
import json
import os
import sqlite3
import time
import unittest

import harness

MAIN = "workspace-shell"
BOOTED = "return document.body.classList.contains('app-ready');"
THREAD_ID = "thread_e2e_artifact"
FORGED_TITLE = "forged by an artifact"

ARTIFACT = """<!doctype html><html><body style="margin:0;background:#fff">
<canvas id="c" width="240" height="120"></canvas><p id="out">not drawn</p>
<script>
(function () {
  var canvas = document.getElementById('c'), g = canvas.getContext('2d');
  g.fillStyle = '#ff00ff';
  g.fillRect(0, 0, 240, 120);
  document.getElementById('out').textContent = 'drawn by its own script';
  var r = {wrote: document.getElementById('out').textContent,
           pixel: Array.prototype.slice.call(g.getImageData(5, 5, 1, 1).data),
           origin: String(self.origin), address: location.href};
  try { r.parentTitle = parent.document.title; } catch (e) { r.parentThrows = e.name; }
  try { r.parentApi = typeof parent.__ORVANEL__.core.invoke; } catch (e) { r.parentApiThrows = e.name; }
  r.internals = typeof window.__ORVANEL_INTERNALS__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  r.handler = handlers && handlers.orvanel ? 'reachable' : 'none';
  var args = JSON.stringify({service: 'chatgpt', title: '%s', projectName: null});
  var forged = {__orvanel: 'call', id: 7, cmd: 'create_local_thread', args: args};
  parent.postMessage(forged, '*');
  top.postMessage(forged, '*');
  try { handlers.orvanel.postMessage({cmd: 'create_local_thread', args: args, url: 'orvanel://app/index.html'});
        r.direct = 'sent'; } catch (e) { r.direct = 'refused'; }
  parent.postMessage({e2eArtifactReport: r}, '*');
})();
</script></body></html>""" % FORGED_TITLE


def seed(database, now_ms):
    db = sqlite3.connect(database)
    try:
        db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                   " VALUES (?, 'claude', ?, 'Canvas artifact', ?, 'imported')",
                   (THREAD_ID, "c1a0de-artifact", now_ms))
        db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " artifact_type, artifact_source, created_at, has_images, has_artifacts)"
                       " VALUES (?, ?, ?, NULL, ?, ?, ?, ?, 0, ?)", [
                           ("turn_e2e_artifact_0", THREAD_ID, "user", json.dumps({"text": "Draw me a box."}),
                            None, None, now_ms - 2000, 0),
                           ("turn_e2e_artifact_1", THREAD_ID, "assistant", json.dumps({"text": "Here it is."}),
                            "html", ARTIFACT, now_ms - 1000, 1),
                       ])
        db.commit()
    finally:
        db.close()


class ArtifactFrameTest(harness.ProgramTest):
    def test_a_stored_canvas_artifact_runs_in_its_own_origin_and_cannot_reach_the_workspace(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, BOOTED)
        program.stop()
        seed(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), int(time.time() * 1000))
        with open(os.path.join(self.scratch.data_dir, "preferences.json")) as f:
            prefs = json.load(f)
        prefs["localFirst:lastService"] = "claude"
        with open(os.path.join(self.scratch.data_dir, "preferences.json"), "w") as f:
            json.dump(prefs, f)

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return !!document.querySelector('iframe.turn-artifact-frame');")
        frame = program.eval(MAIN, """
          var f = document.querySelector('iframe.turn-artifact-frame');
          var reach; try { reach = f.contentDocument === null ? 'none' : 'reachable'; } catch (e) { reach = 'none'; }
          return {src: f.getAttribute('src'), srcdoc: f.getAttribute('srcdoc'), sandbox: f.getAttribute('sandbox'), reach: reach};""")
        self.assertTrue(frame["src"].startswith("orvanel://artifact/turn_e2e_artifact_1?v="), frame["src"])
        self.assertIsNone(frame["srcdoc"])
        self.assertEqual(frame["sandbox"], "allow-scripts allow-popups")
        self.assertEqual(frame["reach"], "none")

        # The frame ran before this page could listen; it is loaded once more with a listener.
        program.eval(MAIN, """
          window.__e2eArtifactReports = [];
          window.addEventListener('message', function (e) {
            if (e.data && e.data.e2eArtifactReport) window.__e2eArtifactReports.push(e.data.e2eArtifactReport);
          });
          var f = document.querySelector('iframe.turn-artifact-frame');
          f.setAttribute('src', f.getAttribute('src') + '&again=1');
          return true;""")
        report = program.wait_for(MAIN, "return window.__e2eArtifactReports[0];")
        self.assertEqual(report["wrote"], "drawn by its own script")
        self.assertEqual(report["pixel"], [255, 0, 255, 255])
        self.assertEqual(report["origin"], "null", "a sandboxed document of an origin of its own")
        self.assertTrue(report["address"].startswith("orvanel://artifact/turn_e2e_artifact_1"))
        self.assertEqual(report.get("parentThrows"), "SecurityError", report)
        self.assertEqual(report.get("parentApiThrows"), "SecurityError", report)
        self.assertNotIn("parentTitle", report)
        self.assertEqual(report["internals"], "undefined")
        self.assertEqual(report["handler"], "none")
        self.assertEqual(report["direct"], "refused")
        program.snapshot(MAIN, "artifact-frame.png")

        # None of the forged calls reached the native side: no thread was made. The frame posted
        # them before its report, and this call of the page goes the same way after them, so its
        # answer comes once they were handled.
        threads = program.invoke(MAIN, "list_cached_threads", {})
        self.assertIn("ok", threads)
        self.assertEqual([t["title"] for t in threads["ok"] if t["title"] == FORGED_TITLE], [])


if __name__ == "__main__":
    unittest.main()
