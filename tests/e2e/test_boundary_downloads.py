"""Downloads judged by evidence in the real program: a ChatGPT sandbox file whose address is on
another host, which the page cannot read and hands to its window's own download, is called saved
only once that download has finished in Downloads under the name asked for; a hidden foreign frame
pointing at the provider's own host, and a foreign page shown in the ChatGPT window, save nothing,
and the refusal is told once; the provider page's own download still lands."""
import functools
import json
import os
import urllib.parse

import harness
import test_downloads

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CONV = test_downloads.CONV
CSV = b"month,total\n2026-12,65\n"
ATTACHED = b"echo planted\n"
REFUSED_LINE = "[downloads] refused a download the page did not start"
BLOCKED = ("Download blocked: this page tried to save a file without a click from you. Click its download "
           "link yourself to save it.")


def attachment(handler, body, content_type, name):
    """Answers the request with the bytes as an attachment of the given name."""
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class FileHost(harness.FixtureServer):
    """The file host behind a download address: another host than the provider's, sending no CORS
    header, so the page's own fetch of it is refused and only the browser's download reads it."""

    def __init__(self):
        self.requests = []
        host = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                host.requests.append(self.path)
                if self.path.startswith("/file-7Qx"):
                    # The host's own name for the file; the workspace saves it under the one asked for.
                    return attachment(self, CSV, "text/csv", "file-7Qx.bin")
                if self.path == "/frame":
                    # A hidden frame that points at the provider's own host every 500 ms, no click.
                    page = ("<!doctype html><body><script>var n = 0; var t = setInterval(function () {"
                            " var a = document.createElement('a'); a.href = %s + '/plain/attach?n=' + n;"
                            " a.download = 'x' + n + '.sh'; document.body.appendChild(a); a.click();"
                            " if (++n === 6) clearInterval(t); }, 500);</script></body>"
                            % json.dumps(host.provider_origin))
                    self.answer(200, page.encode(), "text/html; charset=utf-8")
                    return
                if self.path == "/top":
                    # A foreign page in the ChatGPT window sends itself to the provider's attachment.
                    page = ("<!doctype html><body>elsewhere<script>setTimeout(function () {"
                            " location.href = %s + '/plain/attach?top=1'; }, 300);</script></body>"
                            % json.dumps(host.provider_origin))
                    self.answer(200, page.encode(), "text/html; charset=utf-8")
                    return
                self.answer(404, b"{}")

        super().__init__(handler=Handler)
        self.origin = "http://localhost:%d" % self.port
        self.provider_origin = ""


class ProviderApi(test_downloads.ProviderApi):
    """The ChatGPT fixture site of the downloads test, whose download address now lies on the file
    host, and whose /plain/attach is an attachment of its own host."""

    def __init__(self, file_host):
        super().__init__()
        made = self.httpd.RequestHandlerClass  # the site's handler, bound to its folder
        inner = made.func

        class Handler(inner):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if (path == "/backend-api/conversation/%s/interpreter/download" % CONV
                        and self.headers.get("Authorization") == "Bearer " + test_downloads.ACCESS):
                    return self.answer(200, {"status": "success",
                                             "download_url": file_host.origin + "/file-7Qx?se=2026&sig=abc"})
                if path == "/plain/attach":
                    return attachment(self, ATTACHED, "application/x-sh", "attach.sh")
                return inner.do_GET(self)

        self.httpd.RequestHandlerClass = functools.partial(Handler, *made.args, **made.keywords)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class BoundaryDownloadsTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.files = FileHost()
        cls.server = ProviderApi(cls.files)
        cls.files.provider_origin = cls.server.origin

    @classmethod
    def tearDownClass(cls):
        cls.files.close()
        cls.server.close()

    call = test_downloads.DownloadsTest.call

    def started(self):
        downloads = os.path.join(self.scratch.env["HOME"], "Downloads")
        os.makedirs(downloads)
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        program.wait_for(CHATGPT, "return document.readyState === 'complete' && !!document.getElementById('marker');")
        program.eval(CHATGPT, harness.TOAST_WATCH)
        return program, downloads

    def test_a_sandbox_file_on_another_host_is_saved_only_once_its_download_finished(self):
        program, downloads = self.started()
        with open(os.path.join(downloads, "report.csv"), "wb") as f:
            f.write(b"already here")
        thread = self.call(program, "upsert_cached_thread_metadata",
                           {"service": "chatgpt", "remoteThreadId": CONV, "title": "Charts"})["ok"]
        saved = self.call(program, "download_chatgpt_sandbox_file", {
            "threadId": thread["id"], "remoteThreadId": CONV, "sandboxPath": "/mnt/data/report.csv",
            "providerMessageId": "msg-e2e"}, timeout=120)
        # The answer is the file, under the name asked for beside the one already there, not the
        # file host's name; the page's own toast says the same name.
        self.assertEqual(saved, {"ok": os.path.join(downloads, "report-1.csv")})
        self.assertEqual(read(os.path.join(downloads, "report-1.csv")), CSV)
        self.assertEqual(read(os.path.join(downloads, "report.csv")), b"already here")
        self.assertEqual(sorted(os.listdir(downloads)), ["report-1.csv", "report.csv"])
        toasts = program.wait_for(CHATGPT, "return window.__toasts.length ? window.__toasts : null;")
        self.assertEqual(toasts, ["Saved to Downloads: report-1.csv"])
        # The page tried its own fetch first (refused for want of CORS), then the window's download.
        self.assertGreaterEqual(len([r for r in self.files.requests if r.startswith("/file-7Qx")]), 1)

    def test_a_foreign_frame_or_page_saves_nothing_from_the_providers_host(self):
        program, downloads = self.started()
        mark = program.output_mark()
        program.eval(CHATGPT, """
          var f = document.createElement('iframe');
          f.style.display = 'none'; f.src = %s;
          document.body.appendChild(f);
          return true;""" % json.dumps(self.files.origin + "/frame"))
        refused = lambda: [line for line in program.output[mark:] if REFUSED_LINE in line]
        # Every download that comes is refused, however many the engine folds together; the last
        # logged line says further ones are not logged.
        self.wait_until("the frame's files refused", lambda: len(refused()) >= 1, timeout=90)
        self.assertIn("from 127.0.0.1, started by localhost", refused()[0])
        toasts = program.wait_for(CHATGPT, "return window.__toasts.length ? window.__toasts : null;")
        self.assertEqual(toasts, [BLOCKED])
        # The provider page's own script download (no click either) still lands.
        program.eval(CHATGPT, """
          var a = document.createElement('a');
          a.href = '/plain/attach?own=1'; a.setAttribute('download', '');
          document.body.appendChild(a); a.click(); a.remove();
          return true;""")
        program.wait_for(CHATGPT, "return window.__toasts.length >= 2 ? true : null;", timeout=60)
        self.assertEqual(program.eval(CHATGPT, "return window.__toasts;"), [BLOCKED, "Saved to Downloads: attach.sh"])
        self.assertEqual(sorted(os.listdir(downloads)), ["attach.sh"])
        self.assertLessEqual(len(refused()), 3)

        # A foreign page shown in the window sends itself to the provider's attachment.
        mark = program.output_mark()
        program.navigate(CHATGPT, self.files.origin + "/top")
        self.wait_until("the foreign page's file refused", lambda: len(refused()) >= 1, timeout=90)
        self.assertIn("started by localhost", refused()[0])
        self.assertEqual(sorted(os.listdir(downloads)), ["attach.sh"])


if __name__ == "__main__":
    import unittest
    unittest.main()
