// Writes one of the provider windows' page scripts to standard output, for the JavaScript tests
// (pages.test.mjs, page_load_scripts.test.mjs):
//   render_window_page new_chat                the new-chat step
//   render_window_page pending_bridge_resume   the resume of a handed-over send
//   render_window_page auth_observer <service> the sign-in surface observer
#include <iostream>
#include <string>

#include "windows/auth_surface.hpp"
#include "windows/page_loads.hpp"
#include "windows/service_windows.hpp"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::string script;
  if (what == "new_chat") script = orv::new_chat_script();
  if (what == "pending_bridge_resume") script = orv::pending_bridge_resume_script();
  if (what == "auth_observer" && argc > 2) script = orv::build_auth_surface_observer_script(argv[2]);
  if (script.empty()) {
    std::cerr << "usage: render_window_page new_chat | pending_bridge_resume | auth_observer <service>\n";
    return 2;
  }
  std::cout << script;
  return 0;
}
