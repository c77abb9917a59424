"""ChatGPT conversations of generated pictures and text replies, and the fixture site that
serves them the way the web app does: each conversation's page (its rendered messages, a
picture as the web app shows it, and, when `loads`, the page's own load of the
conversation, which the program's capture sees), the conversation endpoint, the list
endpoint, the newer pointers' download answer and the picture bytes. The shapes are the
service's: the hidden call to the image tool, the tool message that carries the picture (some
followed by an empty reply, some by a sentence, one with the tool's own note), null times on
hidden nodes, the root not first. `extra` grows a conversation by text exchanges;
`fail_downloads` answers every picture download 404, as the service does for an expired
file."""
import html
import urllib.parse

import harness

TOOL = "t2uay3k.sj1i4kz"
# What the image tool writes beside the picture of some of its messages.
TOOL_NOTE = "GPT-4o returned 1 images. From now on, do not say or show ANYTHING. Please end this turn now."


class Conversation:
    """One conversation: (question, picture number or None, reply text) of each exchange,
    oldest first; `prefix` starts its node ids; `noted`: the picture numbers whose tool
    message carries the tool's note."""

    def __init__(self, conv, title, prefix, clock, exchanges, noted=()):
        self.id, self.title, self.prefix, self.clock = conv, title, prefix, clock
        self.base, self.noted = exchanges, noted

    def picture_file(self, n):
        return "file_0000%s%d7e5f61d2a9b0c4d3e2f1a0b9" % (self.id[:4], n)

    def files(self):
        return [self.picture_file(p) for _, p, _ in self.base if p is not None]

    def exchanges(self, extra=0):
        return self.base + [("Follow-up question %d" % n, None, "Follow-up answer %d" % n)
                            for n in range(1, extra + 1)]

    def shown_turns(self, extra=0):
        """(role, text, has picture) of each turn the page shows, oldest first."""
        out = []
        for question, picture, reply in self.exchanges(extra):
            out.append(("user", question, False))
            out.append(("assistant", reply, picture is not None))
        return out

    def nodes(self, extra=0):
        """The node id of each stored turn: a picture with an empty reply is the tool's turn."""
        out = []
        for n, (_, picture, reply) in enumerate(self.exchanges(extra), 1):
            out.append("%s-u%d" % (self.prefix, n))
            out.append("%s-%s%d" % (self.prefix, "t" if picture is not None and not reply else "a", n))
        return out

    def answer(self, extra=0):
        """The conversation endpoint's answer."""
        mapping = {}
        root = "client-created-root"
        hidden = self.prefix + "-sys"
        mapping[hidden] = _node(hidden, root, [], _message(
            hidden, "system", [""], None, metadata={"is_visually_hidden_from_conversation": True}))
        mapping[root] = {"id": root, "message": None, "parent": None, "children": [hidden]}
        last = hidden
        clock = self.clock

        def add(nid, message):
            nonlocal last
            mapping[last]["children"].append(nid)
            mapping[nid] = _node(nid, last, [], message)
            last = nid

        for n, (question, picture, reply) in enumerate(self.exchanges(extra), 1):
            clock += 60
            node = lambda kind: "%s-%s%d" % (self.prefix, kind, n)
            add(node("u"), _message(node("u"), "user", [question], round(clock + 0.123456, 6)))
            if picture is not None:
                add(node("call"), _message(node("call"), "assistant", ['{"prompt":"%s"}' % question],
                                           clock + 1, "code", TOOL))
                parts = [_pointer(self.picture_file(picture))] + ([TOOL_NOTE] if picture in self.noted else [])
                add(node("t"), _message(node("t"), "tool", parts, clock + 20, "multimodal_text", name=TOOL,
                                        metadata={"image_gen_title": question, "message_type": None}))
            add(node("a"), _message(node("a"), "assistant", [reply], clock + 21))
        return {"title": self.title, "create_time": self.clock + 0.5, "update_time": clock + 30,
                "mapping": mapping, "moderation_results": [], "current_node": last,
                "conversation_id": self.id, "is_archived": False, "safe_urls": [],
                "default_model_slug": "gpt-4o"}

    def page(self, origin, extra=0, loads=True):
        """The conversation's page: its rendered messages and, when `loads`, its own load of the
        conversation."""
        rows = []
        for i, (role, text, picture) in enumerate(self.shown_turns(extra)):
            image = '<img alt="Generated image" src="%s/pixel.png">' % origin if picture else ""
            inner = ('<div class="markdown prose">%s<p>%s</p></div>' % (image, html.escape(text)) if role == "assistant"
                     else '<div class="whitespace-pre-wrap">%s</div>' % html.escape(text))
            rows.append('<article><div data-message-author-role="%s" data-message-id="%s-m%d">%s</div></article>'
                        % (role, self.prefix, i + 1, inner))
        load = "<script>fetch('/backend-api/conversation/%s', {credentials: 'include'});</script>" % self.id
        return ("<!doctype html><html><head><title>%s | ChatGPT</title></head><body>"
                '<nav><a href="/c/%s" aria-current="page">%s</a></nav><main>%s</main>%s</body></html>'
                % (html.escape(self.title), self.id, html.escape(self.title), "".join(rows), load if loads else ""))

    def listed(self):
        """The conversation as the list endpoint gives it."""
        return {"id": self.id, "title": self.title, "create_time": "2025-12-16T16:00:00.500000+00:00",
                "update_time": "2025-12-16T16:09:00.100000+00:00", "mapping": None, "current_node": None,
                "is_archived": False, "workspace_id": None}


def _node(nid, parent, children, message):
    return {"id": nid, "message": message, "parent": parent, "children": children}


def _message(mid, role, parts, time, content_type="text", recipient="all", name=None, metadata=None):
    return {"id": mid, "author": {"role": role, "name": name, "metadata": {}}, "create_time": time,
            "update_time": None, "content": {"content_type": content_type, "parts": parts},
            "status": "finished_successfully", "end_turn": True if role == "assistant" else None,
            "weight": 1.0, "metadata": metadata or {}, "recipient": recipient, "channel": None}


def _pointer(file_id):
    return {"content_type": "image_asset_pointer", "asset_pointer": "sediment://" + file_id,
            "size_bytes": 2351822, "width": 1024, "height": 1024, "fovea": None,
            "metadata": {"dalle": {"gen_id": file_id[-6:], "prompt": "", "seed": None},
                         "generation": {"gen_id": file_id[-6:], "gen_size": "xlimage"},
                         "container_pixel_height": 1024, "container_pixel_width": 1024}}


# Four pictures (two with an empty reply, two with a sentence) and four text exchanges.
LIGHTHOUSE = Conversation("6a11c0de-5e2f-8000-a1b2-0c0ffee12345", "Lighthouse pictures", "p", 1765900000.0, [
    ("Draw a lighthouse at dusk", 1, ""),
    ("Why do lighthouses have stripes?", None, "Stripes tell one lighthouse from another by day."),
    ("Now draw it in a storm", 2, "Here it is in the storm."),
    ("Which is the oldest lighthouse still working?", None, "The Tower of Hercules in Spain."),
    ("Draw the Tower of Hercules", 3, ""),
    ("How tall is it?", None, "About 55 metres."),
    ("Draw a keeper's cottage beside it", 4, "The cottage sits by the tower."),
    ("Thanks, that is all for now", None, "Glad to help."),
])
# Two picture-only replies between text exchanges.
FOX = Conversation("68b0c1d2-e3f4-8000-a1b2-c3d4e5f60718", "Fox and owl", "f", 1750000000.0, [
    ("Draw a red fox in the snow", 1, ""),
    ("Where do foxes live?", None, "Almost everywhere north of the equator."),
    ("Now draw an owl on a branch", 2, ""),
    ("Do owls sleep by day?", None, "Most of them do, and hunt at night."),
])
# A picture-only reply, then a picture with a sentence whose tool message carries the tool's note.
CATS = Conversation("680a1b2c-3d4e-8000-9f10-abcdef012345", "Cat pictures", "g", 1745000000.0, [
    ("Draw an orange cat on a windowsill", 1, ""),
    ("Now make it a black cat, and tell me its name", 2, "Meet Midnight."),
], noted=(2,))
CONVERSATIONS = {c.id: c for c in (LIGHTHOUSE, FOX, CATS)}


class PictureSite(harness.FixtureServer):
    """The fixture pages plus the picture conversations; `requests` keeps every path asked.
    `loads`: the conversation pages load their conversation themselves. `listed`: the
    conversations the list endpoint gives (None: it answers 404). `more(handler, path, query)`
    answers a test's own paths first (true when it did)."""

    def __init__(self, loads=True, listed=None, more=None):
        self.extra = 0
        self.fail_downloads = False
        self.loads = loads
        self.requests = []
        site = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                path = parts.path
                query = urllib.parse.parse_qs(parts.query)
                site.requests.append(self.path)
                if more and more(self, path, query):
                    return None
                conv = CONVERSATIONS.get(path.rsplit("/", 1)[-1])
                if conv and path == "/c/" + conv.id:
                    return self.answer(200, conv.page(site.origin, site.extra, site.loads).encode(),
                                       "text/html; charset=utf-8")
                if conv and path == "/backend-api/conversation/" + conv.id:
                    return self.answer(200, conv.answer(site.extra))
                if path == "/api/auth/session":
                    return self.answer(200, {"user": {"id": "user-e2e"}, "expires": "2027-01-01T00:00:00.000Z",
                                             "accessToken": "e2e-token"})
                if path == "/backend-api/conversations" and listed is not None:
                    items = [c.listed() for c in listed]
                    return self.answer(200, {"items": items, "total": len(items), "limit": 28, "offset": 0,
                                             "has_missing_conversations": False})
                if path == "/backend-api/gizmos/snorlax/sidebar":
                    return self.answer(200, {"items": [], "cursor": None})
                if path.startswith("/backend-api/files/download/file_"):
                    owner = CONVERSATIONS.get((query.get("conversation_id") or [""])[0])
                    if not site.fail_downloads and owner and path.rsplit("/", 1)[1] in owner.files():
                        return self.answer(200, {"status": "success", "download_url": site.origin + "/pixel.png",
                                                 "file_name": "picture.png", "file_size_bytes": 70})
                    return self.answer(404, {"detail": "File not found"})
                if path.startswith("/api/") or path.startswith("/backend-api/"):
                    return self.answer(404, {"detail": "Not Found"})
                return super().do_GET()

        super().__init__(handler=Handler)
