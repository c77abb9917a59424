#include "e2e_x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace e2e_x11 {

namespace {

Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The window right below the root that holds this one: its frame under a window manager, the
// window itself without one.
Window top_of(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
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
    tops.push_back(gdk ? top_of(d, gdk_x11_window_get_xid(gdk)) : 0);
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<int> order;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return order;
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

}  // namespace e2e_x11
