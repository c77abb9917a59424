"""Files reaching the Downloads folder in the real program: a ChatGPT sandbox file fetched by the
fixture ChatGPT page through its session and posted back, and a plain download the page starts
itself, which the web view's download handler names; both land beside same-named files under
free names, and the page shows the toast."""
import json
import os
import time
import urllib.parse

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CONV = "0e2e0000-aaaa-4bbb-8ccc-000000000032"
ACCESS = "e2e-sandbox-token"
CSV = b"month,total\n2026-11,42\n"
NOTES = b"plain download body\n"
P2 = b"second plain download\n"


class ProviderApi(harness.FixtureServer):
    """The fixture pages plus the ChatGPT session and interpreter-download endpoints and a file
    host, on one 127.0.0.1 origin."""

    def __init__(self):
        self.requests = []
        api = self

        class Handler(harness.QuietHandler):
            def _send(self, status, body, content_type, extra=()):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for name, value in extra:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(parts.query))
                api.requests.append((parts.path, query, self.headers.get("Authorization")))
                if parts.path == "/api/auth/session":
                    self._send(200, json.dumps({"accessToken": ACCESS}).encode(), "application/json")
                elif parts.path == "/backend-api/conversation/%s/interpreter/download" % CONV:
                    if self.headers.get("Authorization") != "Bearer " + ACCESS:
                        self._send(404, b'{"detail":"Not Found"}', "application/json")
                        return
                    url = "http://%s/files/sandbox-blob?sig=1" % self.headers.get("Host")
                    self._send(200, json.dumps({"status": "success", "download_url": url,
                                                "file_name": query.get("sandbox_path", "")}).encode(),
                               "application/json")
                elif parts.path == "/files/sandbox-blob":
                    self._send(200, CSV, "text/csv")
                elif parts.path == "/plain/notes":
                    self._send(200, NOTES, "text/plain",
                               [("Content-Disposition", 'attachment; filename="notes.txt"')])
                elif parts.path == "/plain/p2":
                    self._send(200, P2, "text/plain",
                               [("Content-Disposition", 'attachment; filename="p2.txt"')])
                else:
                    super().do_GET()

        super().__init__(handler=Handler)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DownloadsTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = ProviderApi()

    def call(self, program, command, args, timeout=40):
        program.eval(MAIN, harness.invoke_script(command, args))
        return program.wait_for(MAIN, "return window.__r;", timeout=timeout)

    def test_a_sandbox_file_and_a_plain_download_land_under_free_names(self):
        downloads = os.path.join(self.scratch.env["HOME"], "Downloads")
        os.makedirs(downloads)
        for name in ("report.csv", "notes.txt"):
            with open(os.path.join(downloads, name), "wb") as f:
                f.write(b"already here")

        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        program.wait_for(CHATGPT, "return document.readyState === 'complete' && !!document.getElementById('marker');")
        thread = self.call(program, "upsert_cached_thread_metadata",
                           {"service": "chatgpt", "remoteThreadId": CONV, "title": "Charts"})["ok"]

        # The sandbox file: the page asks with its session token and posts the bytes back.
        saved = self.call(program, "download_chatgpt_sandbox_file", {
            "threadId": thread["id"], "remoteThreadId": CONV, "sandboxPath": "/mnt/data/report.csv",
            "providerMessageId": "msg-e2e"})
        self.assertEqual(saved, {"ok": os.path.join(downloads, "report-1.csv")})
        self.assertEqual(read(os.path.join(downloads, "report-1.csv")), CSV)
        self.assertEqual(read(os.path.join(downloads, "report.csv")), b"already here")
        asked = [r for r in self.server.requests if r[0].endswith("/interpreter/download")]
        self.assertEqual(asked[0][1], {"message_id": "msg-e2e", "sandbox_path": "/mnt/data/report.csv"})
        file_requests = [r for r in self.server.requests if r[0] == "/files/sandbox-blob"]
        self.assertEqual([r[2] for r in file_requests], [None])  # the token never goes to the file host

        # A plain download that the page starts: the download handler picks the free name and the
        # page shows the outcome.
        # The toast goes away after a while, maybe before a poll sees it: every one shown is kept.
        program.eval(CHATGPT, harness.TOAST_WATCH)
        program.eval(CHATGPT, """
          var a = document.createElement('a');
          a.href = '/plain/notes'; a.setAttribute('download', '');
          document.body.appendChild(a); a.click(); a.remove();
          return true;""")
        plain = os.path.join(downloads, "notes-1.txt")
        toasts = program.wait_for(CHATGPT, "return window.__toasts.length ? window.__toasts : null;", timeout=60)
        self.assertEqual(toasts, ["Saved to Downloads: notes-1.txt"])
        self.assertEqual(read(plain), NOTES)
        self.assertEqual(read(os.path.join(downloads, "notes.txt")), b"already here")
        self.assertEqual(sorted(os.listdir(downloads)),
                         ["notes-1.txt", "notes.txt", "report-1.csv", "report.csv"])
        path, colours = program.snapshot(CHATGPT, "download-toast.png")
        self.assertGreater(colours, 2, "ChatGPT page snapshot looks blank: " + path)

        # A killed run left the engine's partial file of "p2.txt", and the user keeps a file named
        # like its backup: the download takes a name whose partial files are free too.
        for name in ("p2.txt.wkdownload", "p2.txt.wkdownload~"):
            with open(os.path.join(downloads, name), "wb") as f:
                f.write(b"user's " + name.encode())
        program.eval(CHATGPT, """
          var a = document.createElement('a');
          a.href = '/plain/p2'; a.setAttribute('download', '');
          document.body.appendChild(a); a.click(); a.remove();
          return true;""")
        toasts = program.wait_for(CHATGPT, "return window.__toasts.length >= 2 ? window.__toasts : null;", timeout=60)
        self.assertEqual(toasts[1], "Saved to Downloads: p2-1.txt")
        self.assertEqual(read(os.path.join(downloads, "p2-1.txt")), P2)
        for name in ("p2.txt.wkdownload", "p2.txt.wkdownload~"):
            self.assertEqual(read(os.path.join(downloads, name)), b"user's " + name.encode())
        self.assertFalse(os.path.exists(os.path.join(downloads, "p2.txt")))

        # The answer channel refuses the workspace page as an answerer.
        refused = self.call(program, "store_sandbox_download_result", {"token": "sbx_1_x", "result": None})
        self.assertIn("Command store_sandbox_download_result not allowed by ACL", refused.get("error", ""))


if __name__ == "__main__":
    import unittest
    unittest.main()
