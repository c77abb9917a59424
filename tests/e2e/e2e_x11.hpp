#pragma once
// The X server's side of the end-to-end checks, apart from the program's headers (Xlib's
// macros clash with them).
#include <gtk/gtk.h>

#include <vector>

namespace e2e_x11 {

// Indices into the windows, from the bottom of the X stacking order to the top.
std::vector<int> stacking_order(const std::vector<GtkWidget*>& windows);

// Ctrl+Q through the X server, into whichever window has the keyboard focus.
void type_ctrl_q();

}  // namespace e2e_x11
