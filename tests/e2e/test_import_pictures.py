"""Pictures in imported ChatGPT conversations: an uploaded image stays on its own turn across
imports, and generated pictures are imported once each and drawn in the transcript."""
import json
import unittest

import harness
from picture_site import CATS
from test_import import CHATGPT, CONV, MAIN, ImportCase


class ImportPicturesTest(ImportCase):
    def test_an_image_stays_on_its_own_turn_across_imports(self):
        # A rebuilt turn that brings its own images takes its stored copy out of the cached
        # image queue, so the next turn of that role without images never gets them.
        program = self.start_ready()
        program.wait_for(CHATGPT, harness.LOADED)
        for n in (1, 2):
            self.call(program, "import_provider_thread", {"service": "chatgpt", "remoteThreadId": CONV})
            self.assertEqual(self.wait_import(program, n)["status"], "done")
        images = [len(json.loads(r[1])["imageUrls"]) for r in self.stored("chatgpt", CONV)]
        self.assertEqual(images, [1, 0, 0, 0])

    def test_generated_pictures_are_imported_once_each_and_shown(self):
        program = self.start_ready()
        program.wait_for(CHATGPT, harness.LOADED)
        events = self.import_and_wait(program, {"service": "chatgpt", "remoteThreadId": CATS.id})
        rows = self.stored("chatgpt", CATS.id)
        self.assertEqual([(r[0], json.loads(r[1])["text"], r[3]) for r in rows],
                         [(role, text, node) for (role, text, _), node in zip(CATS.shown_turns(), CATS.nodes())])
        images = [json.loads(r[1])["imageUrls"] for r in rows]
        self.assertEqual([len(i) for i in images], [0, 1, 0, 1])
        self.assertTrue(images[1][0].startswith("data:image/"))
        self.assertEqual([r[2] for r in rows], [0, 1, 0, 1])
        self.assertEqual(events[0]["message"], "Refreshed 4 turns from ChatGPT.")
        self.assertEqual(events[0]["new_turn_count"], 4)

        # The thread's transcript (after a new start, which lists it) shows both pictures, drawn.
        program.stop()
        program = self.start()
        program.wait_for(MAIN, "var el = document.querySelector('.thread-item[data-thread-id=\"%s\"]');"
                               " if (el) el.click(); return !!el;" % events[0]["thread_id"], timeout=30)
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === 4;")
        drawn = program.wait_for(MAIN, "var l = Array.from(document.querySelectorAll('#turn-list img'));"
                                       " return l.length === 2 && l.every(function (i) { return i.complete &&"
                                       " i.naturalWidth > 0; }) ? l.length : null;", timeout=30)
        self.assertEqual(drawn, 2)
        program.snapshot(MAIN, "import-generated-images.png")


if __name__ == "__main__":
    unittest.main()
