"""The composer's attachment tray in the real web view: pasted pictures are decoded and, when
large, redrawn on a canvas at most 1568 px on their longer side (PNG stays PNG, others become
JPEG); small ones go as they are."""
import json
import sqlite3
import time
import unittest

import harness

MAIN = "workspace-shell"
BOOTED = "return document.body.classList.contains('app-ready');"
THREAD_ID = "thread_e2e_composer"

# Pastes three pictures drawn in the page into the composer, as a screenshot paste would.
PASTE = """
  function picture(width, height, type) {
    var canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    var context = canvas.getContext('2d');
    var gradient = context.createLinearGradient(0, 0, width, height);
    gradient.addColorStop(0, '#4aa074');
    gradient.addColorStop(1, '#1b4d33');
    context.fillStyle = gradient;
    context.fillRect(0, 0, width, height);
    return new Promise(function (resolve) { canvas.toBlob(resolve, type, 0.95); });
  }
  window.__pasted = null;
  Promise.all([picture(3000, 2000, 'image/png'), picture(2000, 3000, 'image/jpeg'), picture(120, 80, 'image/png')])
    .then(function (blobs) {
      var data = new DataTransfer();
      data.items.add(new File([blobs[0]], 'wide.png', {type: 'image/png'}));
      data.items.add(new File([blobs[1]], 'tall.jpg', {type: 'image/jpeg'}));
      data.items.add(new File([blobs[2]], 'small.png', {type: 'image/png'}));
      var input = document.getElementById('composer-input');
      var event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
      var kept = input.dispatchEvent(event);
      window.__pasted = {kept: kept, smallBytes: blobs[2].size};
    })
    .catch(function (error) { window.__pasted = {error: String(error)}; });
  return true;
"""

# Each chip's name and its thumbnail's type and natural size, once all three have loaded.
CHIPS = """
  var chips = Array.from(document.querySelectorAll('#attachment-tray .attachment-chip'));
  if (chips.length < 3) return null;
  var images = chips.map(function (chip) { return chip.querySelector('img'); });
  if (images.some(function (image) { return !image || !image.complete || !image.naturalWidth; })) return null;
  return chips.map(function (chip, i) {
    var src = images[i].getAttribute('src');
    return {name: chip.title, type: src.slice(5, src.indexOf(';')), width: images[i].naturalWidth,
            height: images[i].naturalHeight, image: chip.classList.contains('attachment-chip-image'),
            length: src.length};
  });
"""


def seed(database, now_ms):
    db = sqlite3.connect(database)
    try:
        db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                   " VALUES (?, 'chatgpt', 'c0ffee-composer', 'Composer run', ?, 'imported')", (THREAD_ID, now_ms))
        db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " artifact_type, artifact_source, created_at, has_images, has_artifacts)"
                       " VALUES (?, ?, ?, NULL, ?, NULL, NULL, ?, 0, 0)",
                       [("turn_e2e_composer_0", THREAD_ID, "user", json.dumps({"text": "Hello?"}), now_ms - 60000),
                        ("turn_e2e_composer_1", THREAD_ID, "assistant", json.dumps({"text": "Hi."}), now_ms - 30000)])
        db.commit()
    finally:
        db.close()


class ComposerTest(harness.ProgramTest):
    def test_pasted_pictures_are_scaled_on_the_canvas(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, BOOTED)
        program.stop()
        seed("%s/orvanel.sqlite" % self.scratch.data_dir, int(time.time() * 1000))

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length >= 2;")
        program.eval(MAIN, PASTE)
        pasted = program.wait_for(MAIN, "return window.__pasted;", timeout=30)
        self.assertNotIn("error", pasted)
        self.assertFalse(pasted["kept"], "the paste inserts no text")
        chips = program.wait_for(MAIN, CHIPS, timeout=30)
        small_length = chips[2].pop("length")
        for chip in chips:
            chip.pop("length", None)
        self.assertEqual(chips, [
            {"name": "wide.png", "type": "image/png", "width": 1568, "height": 1045, "image": True},
            {"name": "tall.jpg", "type": "image/jpeg", "width": 1045, "height": 1568, "image": True},
            {"name": "small.png", "type": "image/png", "width": 120, "height": 80, "image": True},
        ])
        # The small picture went as it was: its data URL carries exactly its own bytes.
        base64_length = 4 * ((pasted["smallBytes"] + 2) // 3)
        self.assertEqual(small_length, len("data:image/png;base64,") + base64_length)
        self.assertFalse(program.eval(MAIN, "return document.getElementById('attachment-tray').classList.contains('hidden');"))
        path, colours = program.snapshot(MAIN, "composer-tray.png")
        self.assertGreater(colours, 8, "composer snapshot looks blank: " + path)


if __name__ == "__main__":
    unittest.main()
