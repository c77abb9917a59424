/*
 * Drives the X server and reads its state: it fakes key presses through XTEST, lists and orders
 * the windows under the root, saves the screen and sets the keyboard focus. These calls share
 * GDK's display connection, except type_strokes, which works on a second connection in a detached
 * thread and hands its result back through an idle callback, so the main loop must run for it to
 * arrive. The server does not order the two connections against each other, so focus waits for it
 * before returning.
 */
#include "e2e_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace e2e_x11 {

namespace {

Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The window right below the root that holds this one: its frame under a window manager, the
// window itself without one.
Window top_of(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  // Climbs one parent per round; a parent of 0 means the root itself was passed in. The child list
  // goes unused, but XQueryTree allocates it, so every round frees it.
  while (XQueryTree(d, w, &root, &parent, &children, &count)) {
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return w;
}

}  // namespace

std::vector<int> stacking_order(const std::vector<GtkWidget*>& windows) {
  Display* d = display();
  std::vector<Window> tops;
  for (GtkWidget* w : windows) {
    GdkWindow* gdk = gtk_widget_get_window(w);
    // A widget without a GdkWindow keeps its place as 0, so the indices still match the caller's
    // list; no window has that id, so it is left out of the result.
    tops.push_back(gdk ? top_of(d, gdk_x11_window_get_xid(gdk)) : 0);
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<int> order;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return order;
  // XQueryTree lists children from bottom to top. With windows {A, B} and root children {frame of
  // B, frame of A}, the result is {1, 0}.
  for (unsigned int i = 0; i < count; ++i)
    for (std::size_t k = 0; k < tops.size(); ++k)
      if (tops[k] == children[i]) order.push_back(static_cast<int>(k));
  if (children) XFree(children);
  return order;
}

void type_ctrl_q() {
  Display* d = display();
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  KeyCode q = XKeysymToKeycode(d, XK_q);
  XTestFakeKeyEvent(d, ctrl, True, 0);
  XTestFakeKeyEvent(d, q, True, 0);
  XTestFakeKeyEvent(d, q, False, 0);
  XTestFakeKeyEvent(d, ctrl, False, 0);
  XFlush(d);
}

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Press {
  KeySym sym = NoSymbol;
  std::vector<KeySym> modifiers;
};

Press press_of(const Stroke& stroke) {
  Press press;
  if (stroke.is_text) {
    // Looks at the first byte alone. Anything but newline, tab and printable ASCII, such as the
    // bytes of an accented UTF-8 letter, leaves NoSymbol, and type_strokes then refuses the whole
    // list.
    unsigned char c = stroke.key.empty() ? 0 : static_cast<unsigned char>(stroke.key[0]);
    if (c == '\n') press.sym = XK_Return;
    else if (c == '\t') press.sym = XK_Tab;
    else if (c >= 0x20 && c < 0x7f) press.sym = c;  // Latin-1 keysyms are the characters
    return press;
  }
  std::string rest = stroke.key;
  // Peels off one modifier per round: "Shift+F10" yields Shift_L and leaves "F10". A plus at the
  // very end is not a separator. An unknown modifier gives an empty Press, which type_strokes
  // rejects.
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
    std::string mod = lower(rest.substr(0, plus));
    rest = rest.substr(plus + 1);
    if (mod == "shift") press.modifiers.push_back(XK_Shift_L);
    else if (mod == "ctrl" || mod == "control") press.modifiers.push_back(XK_Control_L);
    else if (mod == "alt") press.modifiers.push_back(XK_Alt_L);
    else return Press{};
  }
  press.sym = XStringToKeysym(rest.c_str());
  return press;
}

// The key code for the symbol and whether Shift reaches it.
bool code_of(Display* d, KeySym sym, KeyCode& code, bool& shifted) {
  code = XKeysymToKeycode(d, sym);
  if (!code) return false;
  // Level 0 is the bare key and level 1 the key with Shift. On a US layout 'A' sits on the key
  // whose level 0 is 'a' and level 1 is 'A', so shifted is true; for 'a' it is false.
  shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
  return true;
}

}  // namespace

std::vector<Stroke> strokes_of_text(const std::string& text) {
  std::vector<Stroke> strokes;
  for (char c : text) strokes.push_back(Stroke{std::string(1, c), true});
  return strokes;
}

Stroke stroke_of_key(const std::string& name) { return Stroke{name, false}; }

void type_strokes(std::vector<Stroke> strokes, int delay_ms, std::function<void(Typed)> done) {
  std::string name = DisplayString(display());
  std::thread([strokes = std::move(strokes), delay_ms, done = std::move(done), name]() {
    Typed typed;
    Display* d = XOpenDisplay(name.c_str());
    auto finish = [&]() {
      // The worker's locals may be gone when the main loop gets to the callback, so it receives
      // heap copies and deletes them after calling done.
      auto* copy = new std::pair<std::function<void(Typed)>, Typed>(done, typed);
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
        auto* p = static_cast<std::pair<std::function<void(Typed)>, Typed>*>(data);
        p->first(p->second);
        delete p;
        return G_SOURCE_REMOVE;
      }, copy, nullptr);
    };
    if (!d) {
      typed.error = "cannot open the display";
      finish();
      return;
    }
    // Every stroke is checked before the first key goes: a test's typing is all or nothing.
    std::vector<std::pair<Press, std::pair<KeyCode, bool>>> plan;
    for (const auto& stroke : strokes) {
      Press press = press_of(stroke);
      KeyCode code = 0;
      bool shifted = false;
      if (press.sym == NoSymbol || !code_of(d, press.sym, code, shifted)) {
        typed.error = "no key for " + stroke.key;
        XCloseDisplay(d);
        finish();
        return;
      }
      plan.push_back({press, {code, shifted}});
    }
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // The pause falls between strokes, not before the first: three strokes at 50 ms sleep 100 ms
      // in all.
      if (i > 0 && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const auto& [press, key] = plan[i];
      std::vector<KeyCode> held;
      for (KeySym m : press.modifiers) held.push_back(XKeysymToKeycode(d, m));
      // Adds the Shift the symbol needs unless the stroke already names it, so "Shift+A" presses
      // it once.
      if (key.second && std::find(held.begin(), held.end(), shift) == held.end()) held.push_back(shift);
      for (KeyCode m : held) XTestFakeKeyEvent(d, m, True, 0);
      XTestFakeKeyEvent(d, key.first, True, 0);
      XTestFakeKeyEvent(d, key.first, False, 0);
      for (auto m = held.rbegin(); m != held.rend(); ++m) XTestFakeKeyEvent(d, *m, False, 0);
      // Waits until the server has processed the events; without this the times below would only
      // say when they were queued.
      XSync(d, False);
      if (i == 0) typed.first_ms = now_ms();
      typed.last_ms = now_ms();
      typed.sent_ms.push_back(typed.last_ms);
      ++typed.count;
    }
    XCloseDisplay(d);
    typed.ok = true;
    finish();
  }).detach();
}

namespace {

std::string title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so at most 4096 bytes are read. A missing or empty property
  // falls through to the older WM_NAME.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success && data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

long pid_of(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success && data) {
    // Xlib hands out format 32 items as longs, even where a long has 64 bits. A result of 0 means
    // no process id was found.
    if (count == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// The client window in a frame: the first one down the tree that names a process or a title.
Window client_in(Display* d, Window w, int depth) {
  // The search ends five levels below the starting window. A branch with nothing to show returns
  // its own top, which is why the loop checks the pid and title of the result again.
  if (pid_of(d, w) || !title_of(d, w).empty() || depth > 4) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      Window c = client_in(d, children[i], depth + 1);
      if (pid_of(d, c) || !title_of(d, c).empty()) found = c;
    }
    if (children) XFree(children);
  }
  return found ? found : w;
}

}  // namespace

std::vector<Mapped> mapped_windows() {
  Display* d = display();
  XSync(d, False);
  std::vector<Mapped> out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    Window client = client_in(d, children[i], 0);
    Mapped m;
    // Id and geometry belong to the root's direct child, so x and y are screen positions; title
    // and pid come from the client inside it.
    m.id = children[i];
    m.title = title_of(d, client);
    m.pid = pid_of(d, client);
    m.x = a.x;
    m.y = a.y;
    m.width = a.width;
    m.height = a.height;
    out.push_back(m);
  }
  if (children) XFree(children);
  return out;
}

bool screenshot_root(const std::string& path, std::string& error) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                  gdk_window_get_height(root));
  if (!picture) {
    error = "the screen could not be read";
    return false;
  }
  GError* failure = nullptr;
  bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &failure, nullptr);
  if (!saved) error = failure ? failure->message : "not saved";
  if (failure) g_error_free(failure);
  g_object_unref(picture);
  return saved;
}

void focus(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  gtk_window_present(GTK_WINDOW(window));
  Display* d = display();
  // Sets the focus directly too, rather than relying on a window manager to honour the present
  // request. Without the XSync, keys sent by type_strokes on its own connection could reach the
  // server first.
  XSetInputFocus(d, gdk_x11_window_get_xid(gdk), RevertToParent, CurrentTime);
  XSync(d, False);
}

}  // namespace e2e_x11
