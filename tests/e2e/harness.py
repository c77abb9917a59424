"""Drives the real program under the test display: a fixture server on 127.0.0.1 stands in
for the providers, a scratch home keeps every run apart, and the program's control channel
(JSON lines on stdin/stdout) lets a test look at and poke its windows."""
import functools
import http.server
import json
import os
import queue
import shutil
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import zlib
import unittest

import machine

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("ORV_E2E_BINARY", "")
ARTIFACTS = os.environ.get("ORV_E2E_ARTIFACTS", os.path.join(tempfile.gettempdir(), "orvanel-e2e"))
# Every wait below, given in seconds as on an idle machine, lasts this many times longer: the
# same factor for the whole run (ctest sets it as the run starts), so no test's deadline is
# written for one machine's speed.
SLOW = machine.factor()


def scaled(seconds):
    """A wait of so many seconds on an idle machine, on this one."""
    return seconds * SLOW


def deadline(seconds):
    """The moment a wait of so many seconds (on an idle machine) begun now ends."""
    return time.time() + scaled(seconds)


def tiny_png():
    """A 2x2 opaque PNG, made here so that no binary fixture is needed."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\x00" + b"\x20\xa0\x60" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json; charset=utf-8"):
        """One whole answer: bytes as they are, any other value as its JSON text."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.split("?")[0] == "/pixel.png":
            body = tiny_png()
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


class FixtureServer:
    """The providers' stand-in on 127.0.0.1; with tls=True it serves https with a certificate
    made for this run (self.certificate, which the program must be told to trust)."""

    def __init__(self, tls=False, root=None, port=0, handler=QuietHandler):
        """root: a folder under fixtures/ served as the site's root; port: a fixed port (a
        server started again where an earlier one stopped); handler: a QuietHandler class that
        answers a site's own paths before the files."""
        folder = os.path.join(HERE, "fixtures", root) if root else os.path.join(HERE, "fixtures")
        handler = functools.partial(handler, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.port = self.httpd.server_address[1]
        self.certificate = None
        if tls:
            self._tmp = tempfile.mkdtemp(prefix="orv-tls-")
            self.certificate = os.path.join(self._tmp, "cert.pem")
            key = os.path.join(self._tmp, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", self.certificate],
                           check=True, capture_output=True)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.certificate, key)
            # The handshake runs in the request's own thread: a connection the web view opens and
            # leaves idle must not hold up every other request.
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True,
                                                    do_handshake_on_connect=False)
        scheme = "https" if tls else "http"
        self.origin = "%s://127.0.0.1:%d" % (scheme, self.httpd.server_address[1])
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        if self.certificate:
            shutil.rmtree(self._tmp, ignore_errors=True)


# A provider window has left its first blank page and loaded its site (the window's first
# page, about:blank, is complete at once, and a relative address is invalid there).
PAGE_LOADED = "location.protocol.indexOf('http') === 0 && document.readyState === 'complete'"
LOADED = "return %s;" % PAGE_LOADED


# Keeps every download toast the provider page shows in window.__toasts (a toast goes away after
# a while, maybe before a poll sees it).
TOAST_WATCH = """
  window.__toasts = [];
  new MutationObserver(function () {
    Array.prototype.forEach.call(document.body.children, function (e) {
      if (e.style.zIndex === '2147483647' && /^(Saved to Downloads|Download failed|Download blocked)/.test(e.textContent)
          && window.__toasts.indexOf(e.textContent) < 0) window.__toasts.push(e.textContent);
    });
  }).observe(document.body, {childList: true, characterData: true, subtree: true, attributes: true});
  return true;"""


def invoke_script(command, args):
    """A page script that calls the command through the page's command function and leaves
    the answer in window.__r as {"ok": value} or {"error": text}."""
    return ("window.__r = undefined; window.__ORVANEL__.core.invoke(%s, %s)"
            ".then(function (v) { window.__r = {ok: v}; }, function (e) { window.__r = {error: String(e)}; });"
            " return true;" % (json.dumps(command), json.dumps(args)))


class Scratch:
    """A home of its own, as XDG folders, for one or more runs of the program."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orv-e2e-")
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, exist_ok=True)
            self.env[name] = path
        self.app_id = "com.orvanel.e2e.p%d%d" % (os.getpid(), int(time.time() * 1000) % 100000)

    @property
    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "com.orvanel.app")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


WATCHDOG_ARG = "--watchdog-per-mille="


def with_machine_watchdog(args):
    """The program's send watchdog follows the machine as the tests' waits do: its share (all of
    it unless a test shortens it) times the factor, so a slow page load is not a stalled send."""
    args = list(args)
    for i, arg in enumerate(args):
        if arg.startswith(WATCHDOG_ARG):
            args[i] = WATCHDOG_ARG + str(round(int(arg[len(WATCHDOG_ARG):]) * SLOW))
            return args
    return args + [WATCHDOG_ARG + str(round(1000 * SLOW))]


class Program:
    def __init__(self, scratch, server, timeout=60, extra_args=()):
        self.proc = subprocess.Popen([BINARY, server.origin, scratch.app_id] + with_machine_watchdog(extra_args),
                                     env=scratch.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.output = []
        self.errors = []
        self._next = 0
        threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True).start()
        self.wait_line(lambda m: m.get("ready"), timeout)

    def _read(self, stream, is_stdout):
        for line in stream:
            (self.output if is_stdout else self.errors).append(line)
            if is_stdout and line.startswith("E2E "):
                self.lines.put(json.loads(line[4:]))

    def wait_line(self, accept, timeout):
        end = deadline(timeout)
        while time.time() < end:
            try:
                message = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None:
                    raise AssertionError("program ended (status %s): %s" % (self.proc.returncode, "".join(self.errors)[-2000:]))
                continue
            if accept(message):
                return message
        raise AssertionError("timed out; stderr: " + "".join(self.errors)[-2000:])

    def request(self, op, timeout=30, **fields):
        self._next += 1
        rid = self._next
        fields.update(op=op, id=rid)
        self.proc.stdin.write(json.dumps(fields) + "\n")
        self.proc.stdin.flush()
        return self.wait_line(lambda m: m.get("id") == rid, timeout)["result"]

    def windows(self):
        return {w["label"]: w for w in self.request("windows")}

    def stack(self):
        """The visible windows' labels from the bottom of the stacking order to the top."""
        return self.request("stack")

    def invoke(self, label, command, args, timeout=60):
        """A command called by the page of the window, as its own scripts call it; the answer
        as {"ok": value} or {"error": text}."""
        self.eval(label, "window.__e2eAnswer = null; window.__ORVANEL_INTERNALS__.invoke(%s, %s)"
                  ".then(function (v) { window.__e2eAnswer = {ok: v === undefined ? null : v}; },"
                  " function (e) { window.__e2eAnswer = {error: String(e && e.message || e)}; });"
                  " return true;" % (json.dumps(command), json.dumps(args)))
        return self.wait_for(label, "return window.__e2eAnswer;", timeout)

    def output_mark(self):
        """Where the program's standard output stands now, for wait_output's `since`."""
        return len(self.output)

    def wait_output(self, text, timeout=60, since=0):
        """Waits for a line of the program's standard output that contains the text (among the
        lines after the mark `since`)."""
        end = deadline(timeout)
        while time.time() < end:
            if any(text in line for line in list(self.output)[since:]):
                return
            time.sleep(0.1)
        raise AssertionError("no output line with %r; got %s" % (text, "".join(self.output)[-2000:]))

    def eval(self, label, js):
        result = self.request("eval", label=label, js=js)
        if not isinstance(result, dict) or not result.get("ok"):
            raise AssertionError("script failed: %r" % (result,))
        return result["value"]

    def wait_for(self, label, js, timeout=60):
        """Polls a script until it answers something truthy."""
        end = deadline(timeout)
        last = None
        while time.time() < end:
            last = self.request("eval", label=label, js=js)
            if isinstance(last, dict) and last.get("ok") and last.get("value"):
                return last["value"]
            time.sleep(0.2)
        raise AssertionError("condition never held: %s (last %r)" % (js, last))

    def navigate(self, label, address, timeout=60):
        """Sends the window to the address (relative ones against its loaded fixture page) and
        waits for the new document: a mark set on the one being left tells the two apart."""
        self.wait_for(label, LOADED, timeout)
        self.eval(label, "window.__e2eLeaving = true; location.href = %s; return true;" % json.dumps(address))
        self.wait_for(label, "return !window.__e2eLeaving && %s;" % PAGE_LOADED, timeout)

    def snapshot(self, label, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        result = self.request("snapshot", label=label, path=path)
        if not result.get("ok"):
            raise AssertionError("snapshot failed: %r" % (result,))
        return path, result["distinct_colors"]

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            try:
                self.request("quit", timeout=10)
            except Exception:
                pass
            try:
                self.proc.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass
        return self.proc.returncode


def launch_second(scratch, server, timeout=30):
    """A second launch of the program while the first runs; it must hand over and exit."""
    proc = subprocess.run([BINARY, server.origin, scratch.app_id], env=scratch.env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=scaled(timeout))
    return proc


class ProgramTest(unittest.TestCase):
    """One fixture server for the class, a fresh scratch home for every test."""

    @classmethod
    def setUpClass(cls):
        cls.server = FixtureServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.scratch = Scratch()
        self.addCleanup(self.scratch.cleanup)

    def wait_until(self, what, check, timeout=45):
        """Polls check until it answers True; fails with the last thing it answered."""
        end = deadline(timeout)
        last = None
        while time.time() < end:
            last = check()
            if last is True:
                return
            time.sleep(0.2)
        self.fail("%s never held (last: %r)" % (what, last))

    def start(self, extra_args=()):
        program = Program(self.scratch, self.server, extra_args=extra_args)
        self.addCleanup(program.stop)
        return program

    def first_run_with_terms_accepted(self):
        """Starts the program, accepts the terms and stops it: the store then exists, ready to
        be seeded before the next start."""
        program = self.start()
        program.wait_for("workspace-shell", "var g = document.getElementById('terms-gate');"
                         " return !!g && !g.classList.contains('hidden');")
        program.eval("workspace-shell", "document.getElementById('terms-agree').click(); return true;")
        program.wait_for("workspace-shell", "return document.body.classList.contains('app-ready');")
        program.stop()


class SignInSiteTest(ProgramTest):
    """ProgramTest with a second fixture server for the class, standing for a sign-in host."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign_in = FixtureServer(root="signin")

    @classmethod
    def tearDownClass(cls):
        cls.sign_in.close()
        super().tearDownClass()
