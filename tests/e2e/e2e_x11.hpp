#pragma once
// The X server's side of the end-to-end checks, apart from the program's headers (Xlib's
// macros clash with them).
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e_x11 {

// Indices into the windows, from the bottom of the X stacking order to the top.
std::vector<int> stacking_order(const std::vector<GtkWidget*>& windows);

// Ctrl+Q through the X server, into whichever window has the keyboard focus.
void type_ctrl_q();

// One press for the keyboard: a character of text, or a named key with its modifiers
// ("Return", "Shift+F10", "Menu", "ctrl+f").
struct Stroke {
  std::string key;
  bool is_text = false;
};

// Strokes from text (each character one stroke, "\n" as Return) or from key names.
std::vector<Stroke> strokes_of_text(const std::string& text);
Stroke stroke_of_key(const std::string& name);

struct Typed {
  bool ok = false;
  std::string error;
  std::int64_t first_ms = 0;  // wall clock, milliseconds since the epoch, as a page's Date.now()
  std::int64_t last_ms = 0;   // once the X server has taken the last key
  int count = 0;
  std::vector<std::int64_t> sent_ms;  // each key's time, once the X server has taken it
};

// Types the strokes through the X server into whichever window has the keyboard focus, on a
// connection and thread of its own so that the pace is the clock's, not the program's main
// loop's; `done` is called on the main loop afterwards.
void type_strokes(std::vector<Stroke> strokes, int delay_ms, std::function<void(Typed)> done);

// The X server's own view: every window under the root that is mapped and viewable, with the
// title and process of the client window inside it (a window manager's frame holds it).
struct Mapped {
  unsigned long id = 0;
  std::string title;
  long pid = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
std::vector<Mapped> mapped_windows();

// The whole screen, as the X server holds it, written as a PNG.
bool screenshot_root(const std::string& path, std::string& error);

// Gives the keyboard focus to the widget's X window.
void focus(GtkWidget* window);

}  // namespace e2e_x11
