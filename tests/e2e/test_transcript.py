"""The transcript in the real web view: a thread of a few hundred stored turns (markdown, code,
captured provider HTML, an artifact) opens on its last turns, loads earlier ones as the reader
scrolls up without moving what the reader sees, shows its top as a window of its first turns
that moves down batch by batch, and never runs captured markup."""
import json
import os
import sqlite3
import time
import unittest

import harness

MAIN = "workspace-shell"
BOOTED = "return document.body.classList.contains('app-ready');"
THREAD_ID = "thread_e2e_transcript"
TURN_COUNT = 300
DAY_MS = 24 * 60 * 60 * 1000
CAPTURES = len([i for i in range(1, TURN_COUNT, 2) if i % 50 == 1])

CAPTURE = ('<div class="chatgpt-imported-message markdown prose"><p>Captured reply %d with '
           '<a href="javascript:window.__pwned=1">a bad link</a>.</p>'
           '<img src="x" onerror="window.__pwned=2">'
           '<pre><code class="language-python">python\nprint(%d)\n</code></pre>'
           '<button class="behavior-btn">result.csv</button><button>Copy code</button></div>')
MARKDOWN = ("## Step %d\n\nSome **bold** words and a [link](https://example.com/%d).\n\n"
            "- first\n- second\n\n```json\n{\"turn\": %d}\n```\n")


def turn_rows(start_ms, count=TURN_COUNT, thread_id=THREAD_ID):
    rows = []
    for i in range(count):
        role = "user" if i % 2 == 0 else "assistant"
        created = start_ms + i * 60000 + (i // 100) * DAY_MS
        html, raw, artifact_type, artifact_source = None, {"text": "Question %d?" % i}, None, None
        if role == "assistant":
            raw = {"text": MARKDOWN % (i, i, i), "messageId": "msg-%d" % i}
            if i % 50 == 1:
                html, raw = CAPTURE % (i, i), {"text": ""}
            elif i == count - 3:
                raw = {"text": "Here is the page."}
                artifact_type, artifact_source = "html", "<h1>Artifact</h1><p>inside its own frame</p>"
        rows.append(("%s_%04d" % (thread_id.replace("thread_", "turn_"), i), thread_id, role, html, json.dumps(raw), artifact_type,
                     artifact_source, created, 0, 1 if artifact_source else 0))
    return rows


def seed(database, start_ms, count=TURN_COUNT, thread_id=THREAD_ID, title="Long transcript", updated_ms=None):
    """One ChatGPT thread of `count` turns, straight into the store of a stopped program."""
    db = sqlite3.connect(database)
    try:
        db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                   " VALUES (?, 'chatgpt', ?, ?, ?, 'imported')",
                   (thread_id, "c0ffee-" + thread_id, title,
                    updated_ms if updated_ms is not None else start_ms + count * 60000 + 3 * DAY_MS))
        db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " artifact_type, artifact_source, created_at, has_images, has_artifacts)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", turn_rows(start_ms, count, thread_id))
        db.commit()
    finally:
        db.close()


# The first rendered turn, and its top's distance from the scroll box's top.
FIRST_TURN = """
  var box = document.getElementById('thread-scroll').getBoundingClientRect();
  var turn = document.querySelector('#turn-list article.turn[data-turn-id]');
  // Where it stands once the view is at the very top: its distance from the content's start.
  var scroller = document.getElementById('thread-scroll');
  return turn ? {id: turn.getAttribute('data-turn-id'), top: turn.getBoundingClientRect().top - box.top + scroller.scrollTop,
                 count: document.querySelectorAll('#turn-list article.turn').length} : null;
"""


# What one window of rendered turns shows, turn by turn.
WINDOW_FACTS = """
  var list = document.getElementById('turn-list');
  return {
    turns: Array.prototype.map.call(list.querySelectorAll('article.turn'), function (t) {
      return {id: t.getAttribute('data-turn-id'), rich: t.querySelectorAll('.turn-rich').length,
              fileLinks: t.querySelectorAll('.turn-rich a.msg-link[data-kind="sandbox"]').length,
              json: t.querySelectorAll('code.language-json').length};
    }),
    pwned: window.__pwned === undefined ? null : window.__pwned,
    badHref: list.querySelectorAll('.turn-rich a[href^="javascript"]').length,
    onAttrs: Array.prototype.filter.call(list.querySelectorAll('*'), function (e) {
      return Array.prototype.some.call(e.attributes, function (a) { return a.name.indexOf('on') === 0; });
    }).length,
    providerButtons: list.querySelectorAll('.turn-rich button:not(.code-block-copy)').length,
    separators: Array.prototype.map.call(list.querySelectorAll('.turn-date-separator'), function (s) { return s.textContent; }),
    later: !!list.querySelector('.show-later-turns')
  };
"""


class TranscriptTest(harness.ProgramTest):
    def open_seeded_thread(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, BOOTED)
        program.stop()
        # Three local days, each of its turns within one morning: three date separators.
        today = time.localtime()
        one_am = time.mktime((today.tm_year, today.tm_mon, today.tm_mday, 1, 0, 0, 0, 0, -1))
        seed(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), int(one_am * 1000) - 5 * DAY_MS)
        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === 10;")
        return program

    def test_long_thread_opens_scrolls_and_keeps_its_place(self):
        program = self.open_seeded_thread()
        shown = program.eval(MAIN, """
          return Array.prototype.map.call(document.querySelectorAll('#turn-list article.turn'),
            function (t) { return t.getAttribute('data-turn-id'); });""")
        self.assertEqual(shown[0], "turn_e2e_transcript_%04d" % (TURN_COUNT - 10))
        first_id = "turn_e2e_transcript_0000"
        self.assertEqual(program.eval(MAIN, "return document.querySelector('.show-more-turns').textContent;"),
                         "Show 10 more earlier messages")
        # The artifact of the last turns shows as its card; nothing of it runs in this page.
        card = program.eval(MAIN, """
          return {cards: document.querySelectorAll('.turn-artifact-preview').length,
                  frames: document.querySelectorAll('iframe').length,
                  open: document.querySelector('.turn-artifact-preview .artifact-open').textContent};""")
        self.assertEqual(card, {"cards": 1, "frames": 0, "open": "Open preview"})

        # From the bottom up: each time the reader reaches the top, ten earlier turns come in
        # above, and the turn that was first stays where it was on screen.
        program.eval(MAIN, "var s = document.getElementById('thread-scroll'); s.scrollTop = s.scrollHeight; return true;")
        program.wait_for(MAIN, "return !document.getElementById('jump-to-top').classList.contains('hidden');")
        for step in range(3):
            before = program.eval(MAIN, FIRST_TURN)
            program.eval(MAIN, "document.getElementById('thread-scroll').scrollTop = 0; return true;")
            program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === %d;"
                             % (before["count"] + 10))
            # The scroll correction takes two frames; later ones come after it.
            program.eval(MAIN, "window.__e2eFrames = 0; (function tick() { if (++window.__e2eFrames < 4)"
                               " requestAnimationFrame(tick); })(); return true;")
            program.wait_for(MAIN, "return window.__e2eFrames >= 4;")
            kept = program.eval(MAIN, """
              var box = document.getElementById('thread-scroll').getBoundingClientRect();
              var turn = document.querySelector('[data-turn-id="%s"]');
              return turn.getBoundingClientRect().top - box.top;""" % before["id"])
            self.assertLess(abs(kept - before["top"]), 3, "step %d moved the view by %s px" % (step, kept - before["top"]))
            self.assertGreater(program.eval(MAIN, "return document.getElementById('thread-scroll').scrollTop;"), 120)

        # The top of the thread: its first turns and a margin, not all of them.
        program.eval(MAIN, "document.getElementById('jump-to-top').click(); return true;")
        program.wait_for(MAIN, "var t = document.querySelector('#turn-list article.turn');"
                               " return !!t && t.getAttribute('data-turn-id') === '%s';" % first_id)
        program.wait_for(MAIN, "return document.getElementById('thread-scroll').scrollTop === 0;")
        # The first screen is painted first, the margin below it right after.
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === 20;")

        # The whole thread a batch at a time: code blocks, captured markup, date separators;
        # nothing captured ran; the window never holds more than its cap.
        seen, days = {}, set()
        while True:
            facts = program.eval(MAIN, WINDOW_FACTS)
            for turn in facts["turns"]:
                seen[turn["id"]] = turn
            days.update(facts["separators"])
            self.assertIsNone(facts["pwned"])
            self.assertEqual([facts["badHref"], facts["onAttrs"], facts["providerButtons"]], [0, 0, 0])
            self.assertLessEqual(len(facts["turns"]), 100)
            if not facts["later"]:
                break
            last = facts["turns"][-1]["id"]
            program.eval(MAIN, "document.querySelector('.show-later-turns').click(); return true;")
            program.wait_for(MAIN, "var l = document.querySelectorAll('#turn-list article.turn');"
                                   " return l[l.length - 1].getAttribute('data-turn-id') !== '%s';" % last)
        self.assertEqual(len(seen), TURN_COUNT)
        self.assertEqual(sum(t["rich"] for t in seen.values()), CAPTURES)
        self.assertEqual(sum(t["fileLinks"] for t in seen.values()), CAPTURES)
        self.assertEqual(sum(t["json"] for t in seen.values()), TURN_COUNT // 2 - CAPTURES - 1)
        self.assertEqual(len(days), 3)

        program.eval(MAIN, "document.getElementById('jump-to-bottom').click(); return true;")
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === 10;")
        path, colours = program.snapshot(MAIN, "transcript.png")
        self.assertGreater(colours, 8, "transcript snapshot looks blank: " + path)
        self.assertTrue(program.alive())

    def test_plain_spacing_lays_out_as_kept_spacing(self):
        # Text the markdown renderer lays out with plain spacing wraps exactly as with its spacing
        # kept: every box and every visible character in the same place.
        program = self.open_seeded_thread()
        program.eval(MAIN, """
          window.__e2eSpacing = null;
          import('./src/features/transcript/markdown.js').then(function (markdown) {
            // A reply across the column, and user bubbles as wide as their text: wrapped and not.
            var holders = ['turn-assistant', 'turn-user', 'turn-user'].map(function (role) {
              var article = document.createElement('article');
              article.className = 'turn ' + role;
              var content = document.createElement('div');
              content.className = 'turn-content';
              article.appendChild(content);
              document.getElementById('turn-list').appendChild(article);
              return content;
            });
            var holder = holders[0];
            var words = 'The rollout needs **two sign-offs** and a [checklist](https://example.com/list) ' +
              'before `deploy --all` runs; Привет, это проверка переноса строк, 这是一个用于测试的较长段落， ' +
              'Αυτό είναι ένα δείγμα κειμένου.';
            var twice = words + ' ' + words;
            markdown.renderMarkdownText(twice + ' ' + twice + '\\n\\n- ' + twice + '\\n\\n' + words, holder);
            markdown.renderMarkdownText(twice, holders[1]);
            markdown.renderMarkdownText('Can you check **this** `one`?', holders[2]);
            var boxes = function () {
              var out = [];
              var range = document.createRange();
              holders.forEach(function (holder) {
                holder.parentNode.querySelectorAll('*').forEach(function (e) {
                  var r = e.getBoundingClientRect(); out.push([r.left, r.top, r.width, r.height].join(','));
                });
                var walker = document.createTreeWalker(holder, NodeFilter.SHOW_TEXT);
                for (var node = walker.nextNode(); node; node = walker.nextNode()) {
                  for (var i = 0; i < node.data.length; i++) {
                    if (/\\s/.test(node.data[i])) continue;
                    range.setStart(node, i); range.setEnd(node, i + 1);
                    // The glyph's own box: a range at a wrap also holds an empty box at the line's end.
                    var r = Array.prototype.reduce.call(range.getClientRects(), function (a, b) { return b.width > a.width ? b : a; });
                    out.push([node.data[i], r.left, r.top].join(','));
                  }
                }
              });
              return out;
            };
            var plain = [].concat.apply([], holders.map(function (h) { return Array.prototype.slice.call(h.querySelectorAll('.plain-spacing')); }));
            var lines = Math.round(plain[0].getBoundingClientRect().height / parseFloat(getComputedStyle(plain[0]).lineHeight));
            var space = getComputedStyle(plain[0]).whiteSpace;
            var withPlain = boxes();
            var kept = document.createElement('style');
            kept.textContent = '.turn-content > p.plain-spacing, .turn-content > ul > li.plain-spacing { white-space: pre-wrap; }';
            document.head.appendChild(kept);
            var withKept = boxes();
            kept.remove();
            holders.forEach(function (holder) { holder.parentNode.remove(); });
            window.__e2eSpacing = {plain: plain.length, lines: lines, space: space,
                                   same: JSON.stringify(withPlain) === JSON.stringify(withKept), boxes: withPlain.length,
                                   differ: withPlain.map(function (b, i) { return b === withKept[i] ? null : [i, withPlain.slice(i - 4, i + 1).join("|"), withKept.slice(i - 4, i + 1).join("|")]; }).filter(Boolean).slice(0, 2)};
          }).catch(function (error) { window.__e2eSpacing = {error: String(error)}; });
          return true;""")
        facts = program.wait_for(MAIN, "return window.__e2eSpacing;")
        self.assertEqual(facts.get("plain"), 3 + 1 + 1, facts)
        self.assertEqual(facts["space"], "normal")
        self.assertGreater(facts["lines"], 3, "the sample wraps over several lines")
        self.assertTrue(facts["same"], facts)
        self.assertTrue(program.alive())


if __name__ == "__main__":
    unittest.main()
