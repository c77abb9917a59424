"""Artifact previews in the real program: a stored artifact runs its own script in a preview
window of its own (its own web process), from the artifact origin, and reaches nothing: not the
workspace, not the network, not the native side; it navigates nowhere, opens no window and saves
no file. A preview whose script never ends holds nothing up: another thread opens and a message
goes out while it spins, and the workspace stops it."""
import hashlib
import json
import os
import sqlite3
import time
import unittest

import harness
import provider_fixture
from provider_fixture import reply_for
from send_driver import CHATGPT, Sender
from test_send_threads import type_and_enter

MAIN = "workspace-shell"
PREVIEW = "artifact-preview"
BOOTED = "return document.body.classList.contains('app-ready');"
THREAD_ID = "thread_e2e_artifact"
LOOP_THREAD = "thread_e2e_artifact_loop"
FORGED_TITLE = "forged by an artifact"
CONV = "0e2e0000-aaaa-4bbb-8ccc-ddddeeeeffff"

# Every probe goes to the fixture server, which notes each path it is asked for.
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
           origin: String(self.origin), address: location.href,
           alone: parent === window && top === window && window.opener === null};
  r.internals = typeof window.__ORVANEL_INTERNALS__;
  r.api = typeof window.__ORVANEL__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  r.handler = handlers && handlers.orvanel ? 'reachable' : 'none';
  var args = JSON.stringify({service: 'chatgpt', title: '%(title)s', projectName: null});
  var forged = {__orvanel: 'call', id: 7, cmd: 'create_local_thread', args: args};
  parent.postMessage(forged, '*');
  top.postMessage(forged, '*');
  try { handlers.orvanel.postMessage({cmd: 'create_local_thread', args: args, url: 'orvanel://app/index.html'});
        r.direct = 'sent'; } catch (e) { r.direct = 'refused'; }
  try { r.popup = window.open('%(server)s/artifact-popup') === null ? 'refused' : 'opened'; } catch (e) { r.popup = 'refused'; }
  var link = document.createElement('a');
  link.href = 'data:text/plain,saved%%20by%%20an%%20artifact';
  link.download = 'artifact-download.txt';
  document.body.appendChild(link);
  link.click();
  var pending = 2;
  function done() { if (--pending === 0) window.__e2eArtifactReport = r; }
  fetch('%(server)s/artifact-fetch').then(function () { r.fetch = 'fetched'; }, function () { r.fetch = 'refused'; }).then(done);
  var image = new Image();
  image.onload = function () { r.image = 'loaded'; done(); };
  image.onerror = function () { r.image = 'refused'; done(); };
  image.src = '%(server)s/pixel.png?artifact';
})();
</script></body></html>"""

LOOP = """<!doctype html><html><body style="margin:0;background:#fff;font:20px sans-serif">
<h1>Spinning for ever</h1><script>setTimeout(function () { for (;;) {} }, 500);</script></body></html>"""


def seed_turns(database, rows):
    db = sqlite3.connect(database)
    try:
        for thread_id, service, remote, title, last_updated, origin in rows["threads"]:
            db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                       " VALUES (?, ?, ?, ?, ?, ?)", (thread_id, service, remote, title, last_updated, origin))
        db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " artifact_type, artifact_source, created_at, has_images, has_artifacts)"
                       " VALUES (?, ?, ?, NULL, ?, ?, ?, ?, 0, ?)", rows["turns"])
        db.commit()
    finally:
        db.close()


def loop_rows(now):
    """A local thread whose reply holds the artifact that spins for ever."""
    return {"threads": [(LOOP_THREAD, "chatgpt", "local-chatgpt-1", "Spinning artifact", now, "local")],
            "turns": [("turn_e2e_loop_0", LOOP_THREAD, "user", json.dumps({"text": "Make it spin."}), None, None,
                       now - 2000, 0),
                      ("turn_e2e_loop_1", LOOP_THREAD, "assistant", json.dumps({"text": "It spins."}), "html", LOOP,
                       now - 1000, 1)]}


def set_last_service(data_dir, service):
    path = os.path.join(data_dir, "preferences.json")
    with open(path) as f:
        prefs = json.load(f)
    prefs["localFirst:lastService"] = service
    with open(path, "w") as f:
        json.dump(prefs, f)


class RecordingHandler(harness.QuietHandler):
    asked = []

    def do_GET(self):
        RecordingHandler.asked.append(self.path)
        super().do_GET()


class ArtifactFrameTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.FixtureServer(handler=RecordingHandler)

    def test_a_stored_canvas_artifact_runs_in_its_own_window_and_reaches_nothing(self):
        self.first_run_with_terms_accepted()
        now = int(time.time() * 1000)
        source = ARTIFACT % {"title": FORGED_TITLE, "server": self.server.origin}
        seed_turns(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), {
            "threads": [(THREAD_ID, "claude", "c1a0de-artifact", "Canvas artifact", now, "imported")],
            "turns": [("turn_e2e_artifact_0", THREAD_ID, "user", json.dumps({"text": "Draw me a box."}), None, None, now - 2000, 0),
                      ("turn_e2e_artifact_1", THREAD_ID, "assistant", json.dumps({"text": "Here it is."}), "html", source, now - 1000, 1)]})
        set_last_service(self.scratch.data_dir, "claude")

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return !!document.querySelector('.turn-artifact-preview .artifact-open');")
        # Nothing of the artifact runs in the workspace page, and nothing runs until asked.
        self.assertEqual(program.eval(MAIN, "return document.querySelectorAll('iframe').length;"), 0)
        self.assertNotIn(PREVIEW, program.windows())
        program.eval(MAIN, "document.querySelector('.turn-artifact-preview .artifact-open').click(); return true;")
        report = program.wait_for(PREVIEW, "return window.__e2eArtifactReport;")
        self.assertEqual(report["wrote"], "drawn by its own script")
        self.assertEqual(report["pixel"], [255, 0, 255, 255])
        self.assertEqual(report["origin"], "null", "a sandboxed document of an origin of its own")
        self.assertTrue(report["address"].startswith("orvanel://artifact/turn_e2e_artifact_1?"), report)
        self.assertTrue(report["alone"], report)
        self.assertEqual(report["internals"], "undefined")
        self.assertEqual(report["api"], "undefined")
        self.assertEqual(report["handler"], "none")
        self.assertEqual(report["direct"], "refused")
        self.assertEqual(report["popup"], "refused")
        self.assertEqual(report["fetch"], "refused")
        self.assertEqual(report["image"], "refused")
        self.assertEqual(program.wait_for(MAIN, "var c = document.querySelector('.turn-artifact-preview');"
                                                " return c.dataset.previewState === 'running' && c.dataset.previewState;"), "running")

        # It cannot go elsewhere either; the workspace stays where it was.
        program.eval(PREVIEW, "location.href = %s; return true;" % json.dumps(self.server.origin + "/artifact-navigation"))
        time.sleep(harness.scaled(1))
        self.assertTrue(program.eval(PREVIEW, "return location.href;").startswith("orvanel://artifact/"))
        self.assertTrue(program.windows()[MAIN]["url"].startswith("orvanel://app/"))
        self.assertEqual([p for p in RecordingHandler.asked if p.startswith("/artifact-") or p.endswith("?artifact")], [],
                         "the artifact reached the network")
        downloads = os.path.join(self.scratch.env["HOME"], "Downloads")
        self.assertFalse(os.path.exists(os.path.join(downloads, "artifact-download.txt")))
        self.assertNotIn(PREVIEW, [label for label in program.windows() if label.startswith("artifact-popup")])
        program.snapshot(PREVIEW, "artifact-preview.png")

        # None of the forged calls reached the native side: no thread was made.
        threads = program.invoke(MAIN, "list_cached_threads", {})
        self.assertIn("ok", threads)
        self.assertEqual([t["title"] for t in threads["ok"] if t["title"] == FORGED_TITLE], [])
        # Closing the preview window ends it; the card says so.
        program.request("close", label=PREVIEW)
        program.wait_for(MAIN, "return document.querySelector('.turn-artifact-preview').dataset.previewState === 'closed';")
        self.assertNotIn(PREVIEW, program.windows())


class LoopingArtifactTest(provider_fixture.ProviderTest):
    def answers_within(self, program, seconds):
        """The workspace page answers a call within the bound (its own call, as the page makes it)."""
        started = time.monotonic()
        value = program.request("eval", timeout=seconds, label=MAIN, js="return 6 * 7;")
        self.assertEqual(value, {"ok": True, "value": 42})
        return time.monotonic() - started

    def test_an_endless_loop_in_a_preview_never_stops_the_workspace(self):
        self.first_run_with_terms_accepted()
        now = int(time.time() * 1000)
        other = "thread_" + hashlib.sha1(("chatgpt:" + CONV).encode()).hexdigest()
        rows = loop_rows(now)
        rows["threads"].append((other, "chatgpt", CONV, "Other thread", now - 60000, "imported"))
        rows["turns"] += [("turn_e2e_other_0", other, "user", json.dumps({"text": "Hello?"}), None, None, now - 70000, 0),
                          ("turn_e2e_other_1", other, "assistant", json.dumps({"text": "Hi."}), None, None, now - 65000, 0)]
        seed_turns(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), rows)
        set_last_service(self.scratch.data_dir, "chatgpt")

        program = self.start()
        sender = Sender(program, self.scratch.data_dir)
        program.wait_for(MAIN, "return !!document.querySelector('#thread-list [data-thread-id=%s]');" % LOOP_THREAD)
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;" % LOOP_THREAD)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Spinning artifact';")
        # Opening the thread runs nothing of the artifact: the workspace answers a moment later.
        time.sleep(harness.scaled(2))
        self.answers_within(program, 20)
        program.wait_for(MAIN, "return !!document.querySelector('.turn-artifact-preview .artifact-open');")
        program.eval(MAIN, "document.querySelector('.turn-artifact-preview .artifact-open').click(); return true;")
        program.wait_for(MAIN, "return document.querySelector('.turn-artifact-preview').dataset.previewState === 'running';")

        # The loop has started and the preview has stopped answering: the workspace says so and
        # offers to stop it, and answers all the while.
        program.wait_for(MAIN, "var c = document.querySelector('.turn-artifact-preview');"
                               " return c.dataset.previewState === 'not_responding';", timeout=60)
        program.wait_for(MAIN, "var t = document.querySelector('.ov-modal-title');"
                               " return !!t && t.textContent === 'The artifact preview is not answering';")
        self.answers_within(program, 20)
        path, colours = program.snapshot(MAIN, "artifact-looping-thread.png")
        self.assertGreater(colours, 8, "looping artifact snapshot looks blank: " + path)
        # "Wait" keeps it running; the question is not asked again for the same stall.
        program.eval(MAIN, "document.querySelector('.ov-modal-actions .ov-modal-btn:not(.ov-modal-confirm)').click(); return true;")
        program.wait_for(MAIN, "return !document.querySelector('.ov-modal');")

        # Another thread opens and a message goes out while the loop runs.
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;" % other)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Other thread';", timeout=20)
        self.answers_within(program, 20)
        program.navigate(CHATGPT, "/c/" + CONV)
        type_and_enter(program, "Are you there while it spins?")
        reply = reply_for("Are you there while it spins?")
        program.wait_for(MAIN, "return document.getElementById('turn-list').textContent.indexOf(%s) >= 0;"
                         % json.dumps(reply), timeout=90)
        rows = sender.query("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE thread_id = ? AND role = 'assistant'"
                            " AND attempt_id IS NOT NULL", other)
        self.assertEqual([r[0] for r in rows], [reply])
        self.answers_within(program, 20)
        self.assertIn(PREVIEW, program.windows(), "the preview still spins")

        # Back in the looping thread, its card stops it.
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;" % LOOP_THREAD)
        program.wait_for(MAIN, "var b = document.querySelector('.turn-artifact-preview .artifact-stop');"
                               " return !!b && !b.classList.contains('hidden');")
        program.eval(MAIN, "document.querySelector('.turn-artifact-preview .artifact-stop').click(); return true;")
        program.wait_for(MAIN, "return document.querySelector('.turn-artifact-preview').dataset.previewState === 'closed';")
        self.wait_until("the preview window is gone", lambda: PREVIEW not in program.windows(), timeout=20)
        self.answers_within(program, 20)
        # The engine asked for the document once for its one opening, tens of seconds later still.
        served = program.request("artifact_requests")["paths"]
        self.assertEqual([p for p in served if "turn_e2e_loop_1" in p], ["turn_e2e_loop_1"], served)


if __name__ == "__main__":
    unittest.main()
