"""A provider window's data scripts stay on its provider's hosts, and the files its pages make
land in Downloads: the ChatGPT window on a look-alike site of a foreign host runs none of the
scripts that read or act on the user's ChatGPT data, and registers nothing; a file that the
provider fixture page builds itself ("blob:") is saved; so is one with a 250-byte name."""
import json
import os
import urllib.parse

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
FOREIGN_ID = "0e2e0000-ffff-4fff-8fff-000000000040"
REFUSED_LINE = "[downloads] refused a download the page did not start"
FRAMED_FILES = 5
# A hidden frame of a foreign site that saves files of its own host with no click from anyone,
# one every 300 ms (clicks at once would only keep the last).
FRAME_PAGE = (b"<!doctype html><body><script>"
              b"var n = 0, t = setInterval(function () { var a = document.createElement('a');"
              b" a.href = '/timed' + n + '.sh'; a.download = 'timed' + n + '.sh';"
              b" document.body.appendChild(a); a.click(); if (++n === %d) clearInterval(t); }, 300);"
              b"</script></body>" % FRAMED_FILES)


class LookAlike(harness.FixtureServer):
    """A foreign host serving the ChatGPT fixture page at every path, and noting every request."""

    def __init__(self):
        self.requests = []
        site = self
        with open(os.path.join(harness.HERE, "fixtures", "chatgpt", "index.html"), "rb") as f:
            page = f.read()

        class Handler(harness.QuietHandler):
            def do_GET(self):
                site.requests.append(urllib.parse.urlsplit(self.path).path)
                if self.path == "/frame":
                    self.answer(200, FRAME_PAGE, "text/html; charset=utf-8")
                    return
                if self.path.startswith("/timed"):
                    self.answer(200, b"echo owned\n", "application/x-sh")
                    return
                if self.path.startswith("/backend-api") or self.path.startswith("/api/"):
                    self.answer(404, b'{"detail":"Not Found"}')
                    return
                self.answer(200, page, "text/html; charset=utf-8")

            def do_POST(self):
                site.requests.append(urllib.parse.urlsplit(self.path).path)
                self.answer(404, b"{}")

        super().__init__(handler=Handler)
        # Another host name for the same machine: not the provider's host.
        self.origin = "http://localhost:%d" % self.port


class BoundaryTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.foreign = LookAlike()

    @classmethod
    def tearDownClass(cls):
        cls.foreign.close()
        super().tearDownClass()

    def call(self, program, command, args, timeout=40):
        program.eval(MAIN, harness.invoke_script(command, args))
        return program.wait_for(MAIN, "return window.__r;", timeout=timeout)

    def test_the_chatgpt_window_on_a_foreign_site_runs_no_data_script(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        program.wait_for(CHATGPT, harness.LOADED)
        program.navigate(CHATGPT, self.foreign.origin + "/c/" + FOREIGN_ID)
        self.assertEqual(program.eval(CHATGPT, "return location.host;"), "localhost:%d" % self.foreign.port)
        # The navigation bar comes with every finished load: once it is there, every page-load
        # step that would run has run.
        program.wait_for(CHATGPT, "return !!document.getElementById('ov-nav-controls');")
        thread = self.call(program, "upsert_cached_thread_metadata",
                           {"service": "chatgpt", "remoteThreadId": "0e2e0000-aaaa-4bbb-8ccc-000000000040",
                            "title": "Charts"})["ok"]
        # A sandbox download asked for now goes nowhere near the foreign page.
        saved = self.call(program, "download_chatgpt_sandbox_file", {
            "threadId": thread["id"], "remoteThreadId": "0e2e0000-aaaa-4bbb-8ccc-000000000040",
            "sandboxPath": "/mnt/data/report.csv", "providerMessageId": "msg-e2e"})
        self.assertEqual(saved, {"error": "The ChatGPT window is not showing ChatGPT: open ChatGPT there, "
                                          "then try again."})
        state = program.eval(CHATGPT, """return {
            index: window.__orvanelLastProviderIndexAt === undefined,
            init: !window.__orvanelProviderInitInstalled,
            bar: !!document.getElementById('ov-nav-controls')};""")
        self.assertEqual(state, {"index": True, "init": True, "bar": True})
        # Only the page itself was asked for: no listing, session or conversation request.
        self.assertEqual(set(self.foreign.requests) - {"/favicon.ico"}, {"/c/" + FOREIGN_ID})
        threads = self.call(program, "list_cached_threads", {})["ok"]
        self.assertEqual([t["remote_thread_id"] for t in threads if t["remote_thread_id"] == FOREIGN_ID], [])

    def start_saving(self):
        """The program with a Downloads folder, its ChatGPT page keeping every toast and able to
        save a file it makes itself (window.__save)."""
        downloads = os.path.join(self.scratch.env["HOME"], "Downloads")
        os.makedirs(downloads)
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        program.wait_for(CHATGPT, harness.LOADED)
        program.eval(CHATGPT, harness.TOAST_WATCH)
        program.eval(CHATGPT, """
          window.__save = function (name, text) {
            var a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob([text], {type: 'text/csv'}));
            a.download = name;
            document.body.appendChild(a); a.click(); a.remove();
          };
          return true;""")
        return program, downloads

    def test_a_foreign_frame_in_the_page_saves_nothing_without_a_click(self):
        program, downloads = self.start_saving()
        mark = program.output_mark()
        program.eval(CHATGPT, """
          var f = document.createElement('iframe');
          f.style.display = 'none'; f.src = %s;
          document.body.appendChild(f);
          return true;""" % json.dumps(self.foreign.origin + "/frame"))
        refused = lambda: sum(REFUSED_LINE in line for line in program.output[mark:])
        # Under load the engine may fold some of the frame's clicks into one: every download
        # that comes is refused, however many come.
        self.wait_until("a framed file refused", lambda: refused() >= 1 or refused(), timeout=90)
        toasts = program.wait_for(CHATGPT, "return window.__toasts.length ? window.__toasts : null;")
        self.assertEqual(toasts, ["Download blocked: this page tried to save a file without a click from "
                                  "you. Click its download link yourself to save it."])
        self.assertEqual(os.listdir(downloads), [])
        # The page's own file still lands.
        program.eval(CHATGPT, "window.__save('own.txt', 'own\\n'); return true;")
        program.wait_for(CHATGPT, "return window.__toasts.length >= 2 ? true : null;", timeout=60)
        self.assertEqual(sorted(os.listdir(downloads)), ["own.txt"])

    def test_rename_and_project_commands_refuse_a_window_on_a_foreign_site(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        claude = "claude-service-native"
        for label in (CHATGPT, claude):
            program.wait_for(label, harness.LOADED)
            program.navigate(label, self.foreign.origin + "/c/" + FOREIGN_ID)
            program.wait_for(label, "return !!document.getElementById('ov-nav-controls');")
        del self.foreign.requests[:]
        gpt = {"error": "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again."}
        cl = {"error": "The Claude window is not showing Claude: open Claude there, then try again."}
        calls = [
            ("run_rename_conversation", {"conversationId": FOREIGN_ID, "newTitle": "Secret plans"}, gpt),
            ("run_workspace_assignment", {"workspaceName": "Rome", "conversationId": FOREIGN_ID,
                                          "threadId": "t-1"}, gpt),
            ("assign_conversation_to_project", {"conversationId": FOREIGN_ID, "gizmoId": "g-p-1",
                                                "threadId": "t-1"}, gpt),
            ("run_workspace_rename", {"workspaceId": "g-p-1", "workspaceName": "Rome", "threadId": "t-1"}, gpt),
            ("list_native_projects", {}, gpt),
            ("rename_claude_conversation", {"remoteThreadId": FOREIGN_ID, "newTitle": "Secret plans"}, cl),
            ("run_claude_session_assignment", {"workspaceName": "Rome", "conversationId": FOREIGN_ID,
                                               "threadId": "t-1"}, cl),
        ]
        answers = [(command, self.call(program, command, args)) for command, args, _ in calls]
        self.assertEqual(answers, [(command, want) for command, _, want in calls])
        # Nothing reached the foreign site: a script run there would have asked it by now, and
        # every page still shows no trace of one.
        for label in (CHATGPT, claude):
            self.assertEqual(program.eval(label, "return location.host;"), "localhost:%d" % self.foreign.port)
        self.assertEqual([r for r in self.foreign.requests if r != "/favicon.ico"], [])

    def test_a_file_the_page_makes_lands_in_downloads_and_a_long_name_saves(self):
        program, downloads = self.start_saving()
        long_name = "r" * 246 + ".csv"  # 250 bytes
        program.eval(CHATGPT, "window.__save('export.csv', 'a,b\\n1,2\\n'); return true;")
        program.wait_for(CHATGPT, "return window.__toasts.length >= 1 ? true : null;", timeout=60)
        program.eval(CHATGPT, "window.__save(%r, 'long\\n'); return true;" % long_name)
        toasts = program.wait_for(CHATGPT, "return window.__toasts.length >= 2 ? window.__toasts : null;",
                                  timeout=60)
        self.assertEqual(toasts[0], "Saved to Downloads: export.csv")
        self.assertTrue(toasts[1].startswith("Saved to Downloads: rrrr"), toasts)
        with open(os.path.join(downloads, "export.csv"), "rb") as f:
            self.assertEqual(f.read(), b"a,b\n1,2\n")
        names = sorted(os.listdir(downloads))
        self.assertEqual(len(names), 2, names)
        long_saved = [n for n in names if n != "export.csv"][0]
        self.assertTrue(long_saved.endswith(".csv") and long_saved.startswith("rrrr"), long_saved)
        with open(os.path.join(downloads, long_saved), "rb") as f:
            self.assertEqual(f.read(), b"long\n")
        # The page itself stays: a file address never takes the window's place.
        self.assertTrue(program.eval(CHATGPT, "return location.protocol.indexOf('http') === 0;"))


if __name__ == "__main__":
    import unittest
    unittest.main()
