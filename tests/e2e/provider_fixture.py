"""The two providers' web apps as far as the send scripts use them, on 127.0.0.1: the ChatGPT
conversation page ("/", "/c/<id>") with its send request answered in the service's patch
shape, and the Claude web API (organisations, conversations, the completion stream). Every
message a page posts to a provider is recorded, so a test can tell that none arrived twice."""
import datetime
import functools
import http.server
import json
import os
import re
import threading
import time
import uuid

import harness

FIXTURES = os.path.join(harness.HERE, "fixtures")
ORG = "b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30"
ORGANIZATIONS = [
    {"id": 40211, "uuid": "0d3c5b7a-0000-4000-8000-00000000aaaa", "name": "old@example.com",
     "capabilities": [], "settings": {}, "created_at": "2023-07-11T09:12:44.101223+00:00"},
    {"id": 40212, "uuid": ORG, "name": "me@example.com", "capabilities": ["claude_max", "chat"],
     "rate_limit_tier": "default_claude_max_20x", "settings": {"claude_console_privacy": None}},
]
ROOT = "00000000-0000-4000-8000-000000000000"


def reply_for(text, parts=0):
    """The fixture's reply; `parts` more sentences make a longer one (a slow stream's)."""
    extra = "".join(" Part %d goes on for a while." % (n + 1) for n in range(parts))
    return "Fixture reply to: %s. It has a first part, a second part and an end.%s" % (text, extra)


class ProviderState:
    def __init__(self):
        self.lock = threading.Lock()
        self.received = []          # (service, text) of every posted message, in order
        self.stall = set()          # services whose next answers hang until released
        self.release = threading.Event()
        self.chunk_delay = 0.12
        self.pauses = {}            # piece index -> seconds of silence before it (one stream)
        self.parts = 0              # extra sentences in each reply (see reply_for)
        # Cleared, a ChatGPT reply waits after its first chunk until it is set again.
        self.hold = threading.Event()
        self.hold.set()
        # Cleared, a ChatGPT send is taken (the message kept, its conversation made) but its
        # stream says nothing, not even the conversation's id, until it is set again.
        self.hold_before_stream = threading.Event()
        self.hold_before_stream.set()
        # Cleared, a Claude reply waits before its stream's start (the message taken, nothing
        # said of it yet) until it is set again.
        self.claude_hold = threading.Event()
        self.claude_hold.set()
        # Replies the service has ended (written whole, cut off or hung up), one for each posted
        # message, for waits on it.
        self.ended = 0
        self.ended_changed = threading.Condition(self.lock)
        # ChatGPT conversations the fixture page shows on load: id -> [{role, id, text}], and
        # the edits its edit control made: (conversation, message id, new text).
        self.shown_messages = {}
        self.edits = []
        # ChatGPT conversations as the service keeps them: id -> [(user text, reply)], every
        # posted message with its whole reply (the service finishes a reply its page left).
        self.conversations = {}
        self.serve_conversations = False  # a test that imports them turns this on
        self.serve_list = False           # the conversation list endpoint answers them too
        # When the service made each conversation a send started (seconds); the others were
        # made long ago.
        self.created = {}
        # Claude conversations as the service keeps them, alike: id -> [(user text, reply,
        # user uuid, reply uuid)]; served (with serve_conversations) in place of an empty tree.
        self.claude_conversations = {}
        self.unserved = set()             # conversations the endpoint answers as not found
        # Cleared, a ChatGPT conversation page is not answered until it is set again.
        self.pages_open = threading.Event()
        self.pages_open.set()

    def reply_ended(self):
        with self.lock:
            self.ended += 1
            self.ended_changed.notify_all()

    def wait_replies_ended(self, count, timeout=120):
        """Waits until `count` replies have ended since the server started."""
        with self.lock:
            if not self.ended_changed.wait_for(lambda: self.ended >= count, harness.scaled(timeout)):
                raise AssertionError("only %d of %d replies ended" % (self.ended, count))

    def record(self, service, text, conv=None, ids=None):
        """`ids`: the message ids the service streamed for the message and its reply, which its
        conversation then shows too."""
        with self.lock:
            self.received.append((service, text))
            if conv:
                if conv not in self.conversations:
                    self.created[conv] = time.time()
                self.conversations.setdefault(conv, []).append((text, reply_for(text, self.parts)) + tuple(ids or ()))

    def conversation(self, conv):
        """The conversation endpoint's answer, in the service's shape, or None."""
        with self.lock:
            pairs = [] if conv in self.unserved else list(self.conversations.get(conv, []))
            created = self.created.get(conv, 1765843000.1)
        if not pairs:
            return None
        mapping = {"client-created-root": {"id": "client-created-root", "message": None, "parent": None,
                                           "children": []}}
        last = "client-created-root"
        for n, pair in enumerate(pairs):
            question, answer = pair[:2]
            user_id, reply_id = pair[2:] if len(pair) > 2 else ("u-%d" % n, "a-%d" % n)
            for role, text, nid in (("user", question, user_id), ("assistant", answer, reply_id)):
                mapping[last]["children"] = [nid]
                mapping[nid] = {"id": nid, "parent": last, "children": [], "message": {
                    "id": nid, "author": {"role": role, "name": None, "metadata": {}},
                    "create_time": 1765843000 + 2 * n + (role == "assistant"), "update_time": None,
                    "content": {"content_type": "text", "parts": [text]}, "status": "finished_successfully",
                    "end_turn": role == "assistant" or None, "weight": 1.0, "metadata": {},
                    "recipient": "all", "channel": None}}
                last = nid
        return {"title": "Fixture", "create_time": created, "update_time": None, "mapping": mapping,
                "moderation_results": [], "current_node": last, "conversation_id": conv,
                "is_archived": False, "safe_urls": [], "default_model_slug": "gpt-4o"}

    def listing(self):
        """The conversation list's answer: ISO times, no mapping, newest first."""
        iso = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat()
        with self.lock:
            ids = [c for c in self.conversations if c not in self.unserved]
            times = {c: self.created.get(c, 1765843000.1) for c in ids}
        ids.sort(key=lambda c: -times[c])
        items = [{"id": c, "title": "Fixture", "create_time": iso(times[c]), "update_time": iso(times[c] + 3),
                  "mapping": None, "current_node": None, "is_archived": False, "workspace_id": None}
                 for c in ids]
        return {"items": items, "total": len(items), "limit": 100, "offset": 0, "has_missing_conversations": False}

    def record_claude(self, conv, text, reply_uuid):
        with self.lock:
            self.received.append(("claude", text))
            pairs = self.claude_conversations.get(conv)
            if pairs is not None:
                pairs.append((text, reply_for(text), "h-" + reply_uuid, reply_uuid))

    def claude_conversation(self, conv):
        """The kept conversation as the web API answers it with its tree, or None: `text`
        empty and the words in `content` blocks, an exchange sharing one created_at."""
        with self.lock:
            if not self.serve_conversations or conv not in self.claude_conversations:
                return None
            pairs = list(self.claude_conversations[conv])
        messages = []
        leaf = ROOT
        for n, pair in enumerate(pairs):
            question, answer = pair[:2]
            human, reply = pair[2:] if len(pair) > 2 else ("h-%d" % n, "a-%d" % n)
            at = "2025-11-02T10:%02d:00.218061+00:00" % n
            for uuid_, sender, words in ((human, "human", question), (reply, "assistant", answer)):
                messages.append({"uuid": uuid_, "text": "", "sender": sender, "index": len(messages),
                                 "parent_message_uuid": leaf,
                                 "content": [{"start_timestamp": at, "stop_timestamp": None, "type": "text",
                                              "text": words, "citations": []}],
                                 "created_at": at, "updated_at": at, "truncated": False, "attachments": [],
                                 "files": [], "files_v2": [], "sync_sources": []})
                leaf = uuid_
        return {"uuid": conv, "name": "Plans", "summary": "", "model": "claude-opus-4-1-20250805",
                "created_at": "2025-11-02T10:00:00.218061+00:00", "updated_at": None, "settings": {},
                "is_starred": False, "current_leaf_message_uuid": leaf, "chat_messages": messages}

    def texts(self, service):
        with self.lock:
            return [t for s, t in self.received if s == service]


class ProviderHandler(harness.QuietHandler):
    protocol_version = "HTTP/1.0"

    def __init__(self, *args, state=None, **kwargs):
        self.state = state
        super().__init__(*args, **kwargs)

    # --- helpers ---
    def send_json(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()

    def write(self, text):
        self.wfile.write(text.encode())
        self.wfile.flush()

    def body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def hang(self):
        self.state.release.wait(120)

    # --- routes ---
    def do_GET(self):
        path = self.path.split("?")[0]
        if re.fullmatch(r"/c/[A-Za-z0-9-]+", path):
            self.state.pages_open.wait(120)
        if path == "/" or re.fullmatch(r"/c/[A-Za-z0-9-]+", path):
            with open(os.path.join(FIXTURES, "chatgpt", "app.html"), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        m = re.fullmatch(r"/e2e-fixture/messages/([A-Za-z0-9-]+)", path)
        if m:
            with self.state.lock:
                messages = list(self.state.shown_messages.get(m.group(1), []))
            return self.send_json(messages)
        if path == "/api/auth/session" and self.state.serve_conversations:
            return self.send_json({"user": {"id": "user-e2e"}, "accessToken": "e2e-token"})
        if path == "/backend-api/conversations" and self.state.serve_list:
            return self.send_json(self.state.listing())
        m = re.fullmatch(r"/backend-api/conversation/([A-Za-z0-9-]+)", path)
        if m and self.state.serve_conversations:
            conversation = self.state.conversation(m.group(1))
            if conversation is None:
                return self.send_json({"detail": "Not found"}, 404)
            return self.send_json(conversation)
        if path == "/api/organizations":
            return self.send_json(ORGANIZATIONS)
        m = re.fullmatch(r"/api/organizations/([^/]+)/chat_conversations", path)
        if m:
            return self.send_json([{"uuid": "7e0c2a54-0000-4d6e-8f2a-1c9b3d5e7f60",
                                    "model": "claude-opus-4-1-20250805", "name": "Earlier"}])
        m = re.fullmatch(r"/api/organizations/([^/]+)/chat_conversations/([^/]+)", path)
        if m:
            kept = self.state.claude_conversation(m.group(2))
            if kept is not None:
                return self.send_json(kept)
            return self.send_json({"uuid": m.group(2), "name": "Plans", "summary": "",
                                   "model": "claude-opus-4-1-20250805",
                                   "created_at": "2025-11-02T10:00:00.218061+00:00",
                                   "updated_at": None, "settings": {}, "is_starred": False,
                                   "current_leaf_message_uuid": None, "chat_messages": []})
        super().do_GET()

    def do_POST(self):
        path = self.path.split("?")[0]
        if path == "/e2e-fixture/edit":
            body = self.body_json()
            with self.state.lock:
                self.state.edits.append((body.get("conversation_id"), body.get("message_id"), body.get("text")))
                for m in self.state.shown_messages.get(body.get("conversation_id"), []):
                    if m["id"] == body.get("message_id"):
                        m["text"] = body.get("text")
            return self.send_json({"ok": True})
        if path in ("/backend-api/f/conversation", "/backend-api/conversation"):
            return self.chatgpt_conversation(self.body_json())
        m = re.fullmatch(r"/api/organizations/([^/]+)/chat_conversations", path)
        if m:
            body = self.body_json()
            return self.send_json({"uuid": body.get("uuid"), "name": "", "summary": "",
                                   "created_at": "2025-11-02T10:00:00Z", "chat_messages": []}, 201)
        m = re.fullmatch(r"/api/organizations/([^/]+)/chat_conversations/([^/]+)/completion", path)
        if m:
            return self.claude_completion(m.group(2), self.body_json())
        self.send_json({"detail": "Not found"}, 404)

    def chatgpt_conversation(self, body):
        messages = body.get("messages") or [{}]
        text = "".join(((messages[0].get("content") or {}).get("parts")) or [""])
        conv = body.get("conversation_id") or str(uuid.uuid4())
        user_id = messages[0].get("id") or "u-1"
        mid = "m-" + uuid.uuid4().hex[:12]
        self.state.record("chatgpt", text, conv, (user_id, mid))
        data = lambda v: "data: " + json.dumps(v) + "\n\n"
        try:
            self.state.hold_before_stream.wait(120)
            self.start_stream()
            self.write(data({"type": "resume_conversation_token", "token": "eyJ", "conversation_id": conv}))
            self.write(data({"message": {"id": user_id, "author": {"role": "user", "name": None, "metadata": {}},
                                         "create_time": time.time(), "update_time": None,
                                         "content": {"content_type": "text", "parts": [text]},
                                         "status": "finished_successfully", "recipient": "all", "metadata": {}},
                             "conversation_id": conv, "error": None}))
            if "chatgpt" in self.state.stall:
                self.hang()
                return
            self.write(data({"p": "", "o": "add", "v": {"message": {
                "id": mid, "author": {"role": "assistant", "name": None, "metadata": {}},
                "create_time": time.time(), "update_time": None,
                "content": {"content_type": "text", "parts": [""]}, "status": "in_progress",
                "end_turn": None, "weight": 1.0, "recipient": "all", "channel": None,
                "metadata": {"model_slug": "gpt-4o", "parent_id": user_id, "message_type": "next"}},
                "conversation_id": conv, "error": None}, "c": 0}))
            words = reply_for(text, self.state.parts).split(" ")
            cuts = list(range(4, len(words) - 2, 5))
            pieces = [" ".join(words[:4])] + [" " + " ".join(words[a:a + 5]) for a in cuts[:-1]] + \
                [" " + " ".join(words[cuts[-1]:-2])]
            pauses = dict(self.state.pauses)
            self.write(data({"p": "/message/content/parts/0", "o": "append", "v": pieces[0]}))
            self.state.hold.wait(120)
            for n, piece in enumerate(pieces[1:], 1):
                time.sleep(pauses.get(n, self.state.chunk_delay))
                self.write(data({"v": piece}))
            time.sleep(pauses.get(len(pieces), self.state.chunk_delay))
            self.write(data({"p": "", "o": "patch", "v": [
                {"p": "/message/content/parts/0", "o": "append", "v": " " + " ".join(words[-2:])},
                {"p": "/message/status", "o": "replace", "v": "finished_successfully"},
                {"p": "/message/end_turn", "o": "replace", "v": True},
                {"p": "/message/metadata", "o": "append",
                 "v": {"finish_details": {"type": "stop", "stop_tokens": [200002]}}}]}))
            self.write(data({"type": "message_stream_complete", "conversation_id": conv}))
            self.write("data: [DONE]\n\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            self.state.reply_ended()

    def claude_completion(self, conv, body):
        text = body.get("prompt") or ""
        # The service keeps the message and the whole reply, whether or not its page reads it.
        reply_uuid = str(uuid.uuid4())
        self.state.record_claude(conv, text, reply_uuid)
        event = lambda e: "event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e))
        try:
            self.start_stream()
            if "claude" in self.state.stall:
                self.write(": ping\n\n")
                self.hang()
                return
            self.state.claude_hold.wait(120)
            self.write(event({"type": "message_start", "message": {
                "id": "chatcompl_01XyZ", "type": "message", "role": "assistant", "model": "",
                "uuid": reply_uuid, "parent_uuid": body.get("parent_message_uuid") or ROOT,
                "content": [], "stop_reason": None, "stop_sequence": None, "trace_id": "e9c1"}}))
            self.write(event({"type": "content_block_start", "index": 0, "content_block": {
                "start_timestamp": "2025-11-02T10:05:00Z", "stop_timestamp": None, "type": "text",
                "text": "", "citations": []}}))
            words = reply_for(text).split(" ")
            for i in range(0, len(words), 4):
                self.write(event({"type": "content_block_delta", "index": 0, "delta": {
                    "type": "text_delta", "text": ("" if i == 0 else " ") + " ".join(words[i:i + 4])}}))
                self.write(": ping\n\n")
                time.sleep(self.state.chunk_delay)
            self.write(event({"type": "content_block_stop", "index": 0,
                              "stop_timestamp": "2025-11-02T10:05:00.5Z"}))
            self.write(event({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None}}))
            self.write(event({"type": "message_limit", "message_limit": {
                "type": "within_limit", "resetsAt": None, "remaining": None, "perModelLimit": None}}))
            self.write(event({"type": "message_stop"}))
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            self.state.reply_ended()


class ProviderServer(harness.FixtureServer):
    """The fixture server with the providers' live parts."""

    def __init__(self, port=0):
        """port: a fixed port (the providers coming back where nothing listened)."""
        self.state = ProviderState()
        handler = functools.partial(ProviderHandler, directory=FIXTURES, state=self.state)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.httpd.daemon_threads = True
        self.certificate = None
        self.origin = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.state.release.set()
        self.state.hold.set()
        self.state.hold_before_stream.set()
        self.state.claude_hold.set()
        self.state.pages_open.set()
        super().close()


class ProviderTest(harness.ProgramTest):
    """Program tests against the providers' fixture server; every test starts with nothing
    received and the given time between reply chunks."""
    chunk_delay = 0.12

    @classmethod
    def setUpClass(cls):
        cls.server = ProviderServer()

    def setUp(self):
        super().setUp()
        with self.server.state.lock:
            self.server.state.received.clear()
            self.server.state.conversations.clear()
            self.server.state.shown_messages.clear()
            self.server.state.claude_conversations.clear()
            del self.server.state.edits[:]
        self.server.state.serve_conversations = False
        self.server.state.serve_list = False
        self.server.state.created.clear()
        self.server.state.unserved = set()
        self.server.state.chunk_delay = self.chunk_delay
        self.server.state.hold.set()
        self.server.state.hold_before_stream.set()
        self.server.state.claude_hold.set()
        self.server.state.pages_open.set()
