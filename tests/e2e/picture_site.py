"""A ChatGPT conversation of generated pictures and text replies, and a fixture site that
serves it the way the web app does: the conversation page (which loads the conversation
itself, as the web app does), the conversation endpoint, the newer pointers' download answer
and the picture bytes. The shapes are the service's: the hidden call to the image tool, the
tool message that carries the picture (some followed by an empty reply, some by a sentence),
null times on hidden nodes, the root not first. `extra` grows the conversation by text
exchanges; `fail_downloads` answers every picture download 404, as the service does for an
expired file."""
import html
import urllib.parse

import harness

PICTURE_CONV = "6a11c0de-5e2f-8000-a1b2-0c0ffee12345"
TOOL = "t2uay3k.sj1i4kz"


def picture_file(n):
    return "file_0000000%d7e5f61d2a9b0c4d3e2f1a0b9" % n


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


# (question, picture number or None, reply text) of each exchange, oldest first: four pictures
# (two with an empty reply, two with a sentence) and four text exchanges.
EXCHANGES = [
    ("Draw a lighthouse at dusk", 1, ""),
    ("Why do lighthouses have stripes?", None, "Stripes tell one lighthouse from another by day."),
    ("Now draw it in a storm", 2, "Here it is in the storm."),
    ("Which is the oldest lighthouse still working?", None, "The Tower of Hercules in Spain."),
    ("Draw the Tower of Hercules", 3, ""),
    ("How tall is it?", None, "About 55 metres."),
    ("Draw a keeper's cottage beside it", 4, "The cottage sits by the tower."),
    ("Thanks, that is all for now", None, "Glad to help."),
]


def exchanges(extra=0):
    added = [("Follow-up question %d" % n, None, "Follow-up answer %d" % n) for n in range(1, extra + 1)]
    return EXCHANGES + added


def shown_turns(extra=0):
    """(role, text, has picture) of each turn the page shows, oldest first."""
    out = []
    for question, picture, reply in exchanges(extra):
        out.append(("user", question, False))
        out.append(("assistant", reply, picture is not None))
    return out


def picture_conversation(extra=0):
    """The conversation endpoint's answer."""
    def node(nid, parent, children, message):
        return {"id": nid, "message": message, "parent": parent, "children": children}
    mapping = {}
    root = "client-created-root"
    mapping["p-sys"] = node("p-sys", root, [], _message(
        "p-sys", "system", [""], None, metadata={"is_visually_hidden_from_conversation": True}))
    mapping[root] = {"id": root, "message": None, "parent": None, "children": ["p-sys"]}
    last = "p-sys"
    clock = 1765900000.0

    def add(nid, message):
        nonlocal last
        mapping[last]["children"].append(nid)
        mapping[nid] = node(nid, last, [], message)
        last = nid

    for n, (question, picture, reply) in enumerate(exchanges(extra), 1):
        clock += 60
        add("p-u%d" % n, _message("p-u%d" % n, "user", [question], round(clock + 0.123456, 6)))
        if picture is not None:
            add("p-call%d" % n, _message("p-call%d" % n, "assistant", ['{"prompt":"%s"}' % question],
                                         clock + 1, "code", TOOL))
            add("p-t%d" % n, _message("p-t%d" % n, "tool", [_pointer(picture_file(picture))], clock + 20,
                                      "multimodal_text", name=TOOL,
                                      metadata={"image_gen_title": question, "message_type": None}))
        add("p-a%d" % n, _message("p-a%d" % n, "assistant", [reply], clock + 21))
    return {"title": "Lighthouse pictures", "create_time": 1765900000.5, "update_time": clock + 30,
            "mapping": mapping, "moderation_results": [], "current_node": last,
            "conversation_id": PICTURE_CONV, "is_archived": False, "safe_urls": [],
            "default_model_slug": "gpt-4o"}


def picture_page(origin, extra=0):
    """The conversation's page: its rendered messages (a picture as the web app shows it), and
    the page's own load of the conversation, which the program's capture sees."""
    rows = []
    for i, (role, text, picture) in enumerate(shown_turns(extra)):
        image = '<img alt="Generated image" src="%s/pixel.png">' % origin if picture else ""
        inner = ('<div class="markdown prose">%s<p>%s</p></div>' % (image, html.escape(text)) if role == "assistant"
                 else '<div class="whitespace-pre-wrap">%s</div>' % html.escape(text))
        rows.append('<article><div data-message-author-role="%s" data-message-id="pm-%d">%s</div></article>'
                    % (role, i + 1, inner))
    return ("<!doctype html><html><head><title>Lighthouse pictures | ChatGPT</title></head><body>"
            '<nav><a href="/c/%s" aria-current="page">Lighthouse pictures</a></nav><main>%s</main>'
            "<script>fetch('/backend-api/conversation/%s', {credentials: 'include'});</script></body></html>"
            % (PICTURE_CONV, "".join(rows), PICTURE_CONV))


# The conversation as the list endpoint gives it.
LISTED = {"id": PICTURE_CONV, "title": "Lighthouse pictures", "create_time": "2025-12-16T16:00:00.500000+00:00",
          "update_time": "2025-12-16T16:09:00.100000+00:00", "mapping": None, "current_node": None,
          "is_archived": False, "workspace_id": None}


class PictureSite(harness.FixtureServer):
    """The fixture pages plus the picture conversation; `requests` keeps every path asked."""

    def __init__(self):
        self.extra = 0
        self.fail_downloads = False
        self.requests = []
        site = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                path = parts.path
                site.requests.append(self.path)
                if path == "/c/" + PICTURE_CONV:
                    return self.answer(200, picture_page(site.origin, site.extra).encode(), "text/html; charset=utf-8")
                if path == "/api/auth/session":
                    return self.answer(200, {"user": {"id": "user-e2e"}, "expires": "2027-01-01T00:00:00.000Z",
                                             "accessToken": "e2e-token"})
                if path == "/backend-api/conversations":
                    return self.answer(200, {"items": [LISTED], "total": 1, "limit": 28, "offset": 0,
                                             "has_missing_conversations": False})
                if path == "/backend-api/gizmos/snorlax/sidebar":
                    return self.answer(200, {"items": [], "cursor": None})
                if path == "/backend-api/conversation/" + PICTURE_CONV:
                    return self.answer(200, picture_conversation(site.extra))
                if path.startswith("/backend-api/files/download/file_"):
                    query = urllib.parse.parse_qs(parts.query)
                    known = [picture_file(n) for n in range(1, 5)]
                    if (not site.fail_downloads and query.get("conversation_id") == [PICTURE_CONV]
                            and path.rsplit("/", 1)[1] in known):
                        return self.answer(200, {"status": "success", "download_url": site.origin + "/pixel.png",
                                                 "file_name": "picture.png", "file_size_bytes": 70})
                    return self.answer(404, {"detail": "File not found"})
                if path.startswith("/api/") or path.startswith("/backend-api/"):
                    return self.answer(404, {"detail": "Not Found"})
                return super().do_GET()

        super().__init__(handler=Handler)
