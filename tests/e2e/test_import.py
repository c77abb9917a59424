"""Importing provider conversations in the real program: the workspace page asks for a thread,
the import script reads it in the fixture ChatGPT or Claude page from the fixture web endpoints
(answers in the services' own shapes), and the thread's turns are stored. A second import
changes nothing; two turns added at the provider are appended by the next one."""
import json
import os
import sqlite3
import unittest
import urllib.parse

import harness
from picture_site import PictureSite

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CLAUDE = "claude-service-native"
CONV = "6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6"
CLAUDE_CONV = "7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60"
ORG = "b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30"
ROOT = "00000000-0000-4000-8000-000000000000"
SHOWN = ["What harbour is this?", "It looks like Porto.", "Plan a day in Porto",
         "Ribeira, then the Livraria Lello."]
CLAUDE_TEXTS = ["First question", "First answer", "Second question", "Second answer"]


def chatgpt_message(mid, role, parts, time, content_type="text", recipient="all"):
    return {"id": mid, "author": {"role": role, "name": None, "metadata": {}}, "create_time": time,
            "update_time": None, "content": {"content_type": content_type, "parts": parts},
            "status": "finished_successfully", "end_turn": True, "weight": 1, "metadata": {},
            "recipient": recipient, "channel": None}


def chatgpt_conversation(extra=0):
    """An edited question (two branches, the second current), an uploaded image, a hidden
    system node, a tool call and a thinking note, as the conversation endpoint answers."""
    def node(nid, parent, children, message):
        return {"id": nid, "message": message, "parent": parent, "children": children}
    m = {
        "client-created-root": node("client-created-root", None, ["n-sys"], None),
        "n-sys": node("n-sys", "client-created-root", ["n-u1"], chatgpt_message("n-sys", "system", [""], None)),
        "n-u1": node("n-u1", "n-sys", ["n-a1"], chatgpt_message("n-u1", "user", [
            {"content_type": "image_asset_pointer", "asset_pointer": "file-service://file-Harbour1",
             "size_bytes": 20412, "width": 2, "height": 2, "fovea": None, "metadata": None},
            SHOWN[0]], 1765843001.25, "multimodal_text")),
        "n-a1": node("n-a1", "n-u1", ["n-u2a", "n-u2b"], chatgpt_message("n-a1", "assistant", [SHOWN[1]], 1765843002)),
        "n-u2a": node("n-u2a", "n-a1", ["n-a2a"], chatgpt_message("n-u2a", "user", ["Plan a day in Lisbon"], 1765843003)),
        "n-a2a": node("n-a2a", "n-u2a", [], chatgpt_message("n-a2a", "assistant", ["Alfama and tram 28."], 1765843004)),
        "n-u2b": node("n-u2b", "n-a1", ["n-tool"], chatgpt_message("n-u2b", "user", [SHOWN[2]], 1765843005)),
        "n-tool": node("n-tool", "n-u2b", ["n-think"], chatgpt_message(
            "n-tool", "assistant", ['search("porto")'], 1765843006, "code", "browser")),
        "n-think": node("n-think", "n-tool", ["n-a2b"], chatgpt_message("n-think", "assistant", ["Thought for 4s"], 1765843007)),
        "n-a2b": node("n-a2b", "n-think", [], chatgpt_message("n-a2b", "assistant", [SHOWN[3]], 1765843008)),
    }
    last = "n-a2b"
    for i in range(1, extra + 1):
        nid = "n-extra%d" % i
        role = "user" if i % 2 else "assistant"
        m[last]["children"] = [nid]
        m[nid] = node(nid, last, [], chatgpt_message(nid, role, ["Added turn %d" % i], 1765843010 + i))
        last = nid
    return {"title": "Harbour day", "create_time": 1765843000.1, "update_time": 1765843100.2, "mapping": m,
            "moderation_results": [], "current_node": last, "conversation_id": CONV, "is_archived": False,
            "safe_urls": [], "default_model_slug": "gpt-4o"}


def claude_tree(extra=0):
    """`text` empty and the words in `content` blocks; an exchange shares one created_at."""
    def message(uuid, parent, sender, index, words, at):
        return {"uuid": uuid, "text": "", "sender": sender, "index": index, "parent_message_uuid": parent,
                "content": [{"start_timestamp": at, "stop_timestamp": None, "type": "text", "text": words,
                             "citations": []}],
                "created_at": at, "updated_at": at, "truncated": False, "attachments": [], "files": [],
                "files_v2": [], "sync_sources": []}
    first, second = "2025-11-02T10:00:00.218061+00:00", "2025-11-02T10:02:00.500000+00:00"
    messages = [message("h1", ROOT, "human", 0, CLAUDE_TEXTS[0], first),
                message("a1", "h1", "assistant", 1, CLAUDE_TEXTS[1], first),
                message("h2", "a1", "human", 2, CLAUDE_TEXTS[2], second),
                message("a2", "h2", "assistant", 3, CLAUDE_TEXTS[3], second)]
    leaf = "a2"
    for i in range(1, extra + 1):
        uuid = "x%d" % i
        messages.append(message(uuid, leaf, "human" if i % 2 else "assistant", 3 + i, "Added turn %d" % i,
                                "2025-11-02T10:0%d:00Z" % (4 + i)))
        leaf = uuid
    return {"uuid": CLAUDE_CONV, "name": "Plans", "summary": "", "model": "claude-opus-4-1-20250805",
            "created_at": first, "updated_at": second, "current_leaf_message_uuid": leaf,
            "chat_messages": messages}


def claude_upload_tree(extra=0):
    """A question that is only an uploaded picture, and a reply whose hidden reasoning stands
    in its text, as the web API answers them."""
    tree = claude_tree(extra)
    picture = {"file_kind": "image", "file_uuid": "f-77", "file_name": "harbour.png",
               "created_at": "2025-11-02T10:00:00.218061+00:00",
               "thumbnail_url": "/api/%s/files/f-77/thumbnail" % ORG, "preview_url": "/api/%s/files/f-77/preview" % ORG,
               "thumbnail_asset": {"url": "/api/%s/files/f-77/thumbnail" % ORG, "file_variant": "thumbnail"},
               "preview_asset": {"url": "/api/%s/files/f-77/preview" % ORG, "file_variant": "preview"}}
    first, reply = tree["chat_messages"][0], tree["chat_messages"][1]
    first["content"][0]["text"] = ""
    first["files_v2"] = [picture]
    first["files"] = [picture]
    reply["content"][0]["text"] = " <antThinking>Name the place, briefly.</antThinking>\n\n" + CLAUDE_TEXTS[1]
    return tree


def rendered_page(texts, conv=CONV, title="Harbour day", loads=True):
    """Users and replies by turns; a reply without words is a generated picture. `loads`: the
    page fetches its conversation itself, as the web app does."""
    rows = []
    for i, text in enumerate(texts):
        role = "assistant" if i % 2 else "user"
        if role == "user":
            inner = '<div class="whitespace-pre-wrap">%s</div>' % text
        elif text:
            inner = '<div class="markdown prose"><p>%s</p></div>' % text
        else:
            inner = '<div class="group/imagegen-image"><img alt="Generated image" src="/pixel.png?%d"></div>' % i
        rows.append('<article><div data-message-author-role="%s" data-message-id="m-%d">%s</div></article>'
                    % (role, i + 1, inner))
    # Like the web app, the page loads its conversation itself, which the program's capture sees.
    load = "<script>fetch('/backend-api/conversation/%s', {credentials: 'include'});</script>" % conv
    return ("<!doctype html><html><head><title>%s | ChatGPT</title></head><body>"
            '<nav><a href="/c/%s" aria-current="page">%s</a></nav><main>%s</main>%s</body></html>'
            % (title, conv, title, "".join(rows), load if loads else ""))


class ProviderSite(PictureSite):
    """The fixture pages plus the ChatGPT and Claude endpoints the import scripts call, on one
    127.0.0.1 origin (the program tells the providers apart by path), and the picture
    conversations."""

    def __init__(self):
        self.conversation_override = None
        self.claude_tree = None
        site = self

        def more(handler, path, query):
            if path == "/c/" + CONV:
                texts = SHOWN + ["Added turn %d" % i for i in range(1, site.extra + 1)]
                handler.answer(200, rendered_page(texts).encode(), "text/html; charset=utf-8")
            elif path == "/backend-api/conversation/" + CONV:
                if site.conversation_override:
                    site.conversation_override(handler)
                else:
                    handler.answer(200, chatgpt_conversation(site.extra))
            elif path == "/backend-api/files/file-Harbour1/download":
                handler.answer(200, {"status": "success", "download_url": site.origin + "/pixel.png"})
            elif path == "/api/organizations":
                handler.answer(200, [{"id": 1, "uuid": "0d3c5b7a-0000-4000-8000-00000000aaaa", "capabilities": []},
                                     {"id": 2, "uuid": ORG, "capabilities": ["chat"]}])
            elif path == "/api/organizations/%s/chat_conversations/%s" % (ORG, CLAUDE_CONV):
                handler.answer(200, (site.claude_tree or claude_tree)(site.extra))
            elif path == "/api/%s/files/f-77/preview" % ORG:
                handler.answer(200, harness.tiny_png(), "image/png")
            else:
                return False
            return True

        super().__init__(more=more)


def posted_once(data_dir, conversation):
    """How many forced syncs of the conversation have ended: the second road of each (resume or
    kick) writes to the debug log that it found the sync's import posted."""
    line = "the import of %s was posted once for this sync" % conversation
    try:
        with open(os.path.join(data_dir, "bridge.log"), encoding="utf-8") as f:
            return sum(1 for text in f if line in text)
    except FileNotFoundError:
        return 0


LISTEN = """
  window.__imports = [];
  window.__ORVANEL__.event.listen('provider-import-status', function (e) {
    window.__imports.push(e.payload);
  });
  return true;"""


class ImportCase(harness.ProgramTest):
    """The program on the provider site, past the terms, listening for import reports."""

    @classmethod
    def setUpClass(cls):
        cls.server = ProviderSite()

    def setUp(self):
        super().setUp()
        self.server.extra = 0
        self.server.conversation_override = None
        self.server.claude_tree = None

    def call(self, program, command, args):
        program.eval(MAIN, harness.invoke_script(command, args))
        answer = program.wait_for(MAIN, "return window.__r;")
        return answer

    def stored(self, service, remote):
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        try:
            rows = db.execute(
                "SELECT t.role, t.content_raw_json, t.has_images, t.provider_node_id, t.sync_state FROM turns t"
                " JOIN threads h ON h.id = t.thread_id WHERE h.service = ? AND h.remote_thread_id = ?"
                " ORDER BY t.created_at, t.id", (service, remote)).fetchall()
        finally:
            db.close()
        return rows

    @staticmethod
    def content_of(rows):
        """Role, text, provider node and state of each stored turn, images left out."""
        return [(r[0], json.loads(r[1])["text"], r[3], r[4]) for r in rows]

    def content(self, service, remote):
        return self.content_of(self.stored(service, remote))

    def texts(self, service, remote):
        return [json.loads(r[1])["text"] for r in self.stored(service, remote)]

    def wait_posted_once(self, n):
        self.wait_until("forced sync %d posted once" % n,
                        lambda: posted_once(self.scratch.data_dir, CONV) >= n, timeout=90)

    def start_ready(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.eval(MAIN, LISTEN)
        return program

    def wait_import(self, program, count, timeout=60):
        """The count-th import event (1-based) that is not silent."""
        js = ("var l = window.__imports.filter(function (p) { return !p.silent; });"
              " return l.length >= %d ? l[%d] : null;" % (count, count - 1))
        return program.wait_for(MAIN, js, timeout=timeout)

    def import_and_wait(self, program, args, reports=1, timeout=60):
        """Asks for an import and waits for its reports (one for each import asked for, also
        for a forced ChatGPT import, which the resume after the page load and the delayed kick
        make together)."""
        before = program.eval(MAIN, "return window.__imports.filter(function (p) { return !p.silent; }).length;")
        self.assertEqual(self.call(program, "import_provider_thread", args), {"ok": None})
        events = [self.wait_import(program, before + n, timeout) for n in range(1, reports + 1)]
        for event in events:
            self.assertEqual(event["status"], "done", event)
        return events


class ImportTest(ImportCase):
    def test_a_chatgpt_conversation_is_imported_kept_and_extended(self):
        program = self.start_ready()
        program.wait_for(CHATGPT, harness.LOADED)
        # The forced import goes to the conversation; the page's resume and the kick import it
        # once between them.
        first = self.import_and_wait(program, {"service": "chatgpt", "remoteThreadId": CONV, "forceReload": True},
                                     timeout=90)
        self.assertEqual(self.texts("chatgpt", CONV), SHOWN)
        rows = self.stored("chatgpt", CONV)
        self.assertEqual([(r[0], r[3]) for r in rows],
                         [("user", "n-u1"), ("assistant", "n-a1"), ("user", "n-u2b"), ("assistant", "n-a2b")])
        self.assertEqual(rows[0][2], 1)
        self.assertTrue(json.loads(rows[0][1])["imageUrls"][0].startswith("data:image/"))
        self.assertEqual(program.wait_for(CHATGPT, "return location.pathname;"), "/c/" + CONV)
        # The resume took the record with it.
        self.assertIsNone(program.eval(CHATGPT, "return sessionStorage.getItem('__orvanelPendingImport');"))
        # The kick comes later, finds the conversation posted and posts nothing.
        program.wait_output("[provider-import] delayed import kick evaluated", timeout=60)
        self.wait_posted_once(1)
        imports = program.eval(MAIN, "return window.__imports;")
        self.assertEqual(len(imports), 1, imports)

        # The page shows the conversation now: an ordinary import runs at once, changes nothing.
        self.import_and_wait(program, {"service": "chatgpt", "remoteThreadId": CONV})
        self.assertEqual(self.content("chatgpt", CONV), self.content_of(rows))

        # The user imports it again after two turns were added: the page is reloaded, and the
        # resume and the kick import what it loaded, once.
        self.server.extra = 2
        self.import_and_wait(program, {"service": "chatgpt", "remoteThreadId": CONV, "forceReload": True},
                             timeout=90)
        self.assertEqual(self.texts("chatgpt", CONV), SHOWN + ["Added turn 1", "Added turn 2"])
        self.wait_posted_once(2)
        imports = program.eval(MAIN, "return window.__imports;")
        self.assertEqual(len(imports), 3, imports)

        # The next start lists the imported thread; open it for the picture.
        program.stop()
        program = self.start()
        program.wait_for(MAIN, "var el = document.querySelector('.thread-item[data-thread-id=\"%s\"]');"
                               " if (el) el.click(); return !!el;" % first[0]["thread_id"], timeout=30)
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === 6;")
        program.snapshot(MAIN, "import-chatgpt.png")

    def test_a_provider_failure_reports_and_stores_nothing(self):
        program = self.start_ready()
        program.wait_for(CHATGPT, harness.LOADED)
        self.server.conversation_override = lambda h: h.answer(500, {"detail": "boom"})
        self.call(program, "import_provider_thread", {"service": "chatgpt", "remoteThreadId": "0e2e-missing"})
        failed = self.wait_import(program, 1, timeout=60)
        self.assertEqual(failed["status"], "failed")
        self.assertEqual(failed["reason"], "provider_import_failed")
        self.assertIn("The thread page did not expose importable rendered messages yet.", failed["message"])
        self.assertEqual(self.stored("chatgpt", "0e2e-missing"), [])


if __name__ == "__main__":
    unittest.main()
