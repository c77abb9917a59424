// The platform contract against WebKitGTK, under a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "platform/gtk/gtk_platform.hpp"
#include "platform/tests/gtk_test_loop.hpp"
#include "platform/tests/platform_contract.hpp"

namespace orv::contract {
namespace {

using gtk_test::pump_until;

// A JavaScript expression for the text: long runs of one character are built in the page.
std::string js_text(const std::string& text) {
  // A run of 300 times "a" becomes "a".repeat(300), so the script stays short however large the
  // argument. The size test comes first, which also keeps text[0] away from an empty text.
  if (text.size() > 256 && std::all_of(text.begin(), text.end(), [&](char c) { return c == text[0]; }))
    return Json(std::string(1, text[0])).dump() + ".repeat(" + std::to_string(text.size()) + ")";
  return Json(text).dump();
}

// The lambda runs on the first call and its pointer is kept, so later backends share one platform
// and the windows in it.
GtkPlatform& shared_platform() {
  // One per process: GTK starts once. Left to the end of the process on purpose.
  static GtkPlatform* platform = [] {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/orvanel-contract-XXXXXX";
    GtkPlatformOptions o;
    o.application_id = "com.orvanel.test.contract";
    o.single_instance = false;
    o.website_data_dir = std::string(mkdtemp(tmpl)) + "/webview";
    auto made = GtkPlatform::create(o);
    if (!made.ok()) {
      ADD_FAILURE() << made.error();
      // The function returns a reference, so without a platform there is nothing to hand back.
      std::abort();
    }
    // The same page answers whatever path is asked for.
    made.value()->set_asset_handler([](const std::string&) -> std::optional<AssetResponse> {
      return AssetResponse{200, "text/html", "<!doctype html><title>contract</title>", {}};
    });
    return made.value().release();
  }();
  return *platform;
}

struct GtkBackend {
  GtkPlatform& gtk = shared_platform();
  // Numbers both the message id and the page variable of a call, so answers to different calls do
  // not mix.
  int next_call = 0;

  Platform& platform() { return gtk; }

  void open(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.url = "index.html";
    o.app_page = true;
    o.inner_size = Size{400, 300};
    ASSERT_TRUE(gtk.create_window(o).ok());
    bool loaded = false;
    gtk.set_page_load_handler(label, [&](const std::string&, PageLoadKind k, const std::string&) {
      if (k == PageLoadKind::Finished) loaded = true;
    });
    ASSERT_TRUE(pump_until([&] { return loaded; })) << "no load of " << label;
    // The handler refers to the local flag, so it is taken off once the load is seen.
    gtk.set_page_load_handler(label, nullptr);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(gtk.web_view(label)));
    // gtk_window_close does nothing on a window that is not realized, and user_close depends on
    // it.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_realized(top); }));
  }

  // Posts the raw message a page script would and waits for the relay's answer.
  Answer call(const std::string& label, const std::string& command, const std::string& args) {
    std::string slot = "window.__contract" + std::to_string(++next_call);
    // The listener is added before the message is posted, so the answer cannot slip by. It also
    // sees the posted call itself, which the 'answer' and id tests pass over.
    std::string script = "(() => { const id = 'c" + std::to_string(next_call) + "';"
        " addEventListener('message', function h(e) {"
        "  if (e.source === window && e.data && e.data.__orvanel === 'answer' && e.data.id === id) {"
        "   removeEventListener('message', h); " + slot + " = e.data; } });"
        " postMessage({__orvanel: 'call', id: id, cmd: " + Json(command).dump() +
        ", args: " + js_text(args) + "}, '*'); })(); 0";
    Answer out;
    if (!gtk.eval_script(label, script).ok()) return out;
    pump_until([&] {
      // An unset slot is read as null, which the poll takes as "not yet".
      auto got = gtk_test::evaluate(gtk, label, slot + " === undefined ? null : " + slot);
      if (got && got->ok() && !(*got)->is_null()) {
        const Json& d = **got;
        out.answered = true;
        out.ok = d.value("ok", false);
        // The value travels as JSON text. Parsing with exceptions off turns a malformed one into a
        // discarded value instead of a throw.
        out.value = out.ok ? Json::parse(d.value("value", std::string("null")), nullptr, false)
                           : d.value("error", Json());
      }
      return out.answered;
    }, 60000);  // a megabyte-sized call on a loaded machine takes its time
    return out;
  }

  void user_close(const std::string& label) {
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(gtk.web_view(label)))));
    // GTK delivers the close from the loop, not from the call. A closed window may be gone or just
    // hidden; has_window is asked first so that is_visible is not read for a missing label.
    pump_until([&] { return !gtk.has_window(label) || !*gtk.is_visible(label); });
  }

  void settle() {
    // FALSE means do not block: this ends as soon as nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  ViewColour background(const std::string& label) {
    GdkRGBA c{};
    webkit_web_view_get_background_color(gtk.web_view(label), &c);
    // Maps 0..1 to 0..255, rounding to nearest: 0.5 gives 127.5 + 0.5 = 128.
    auto channel = [](double v) { return static_cast<int>(v * 255.0 + 0.5); };
    return ViewColour{channel(c.red), channel(c.green), channel(c.blue)};
  }

  ViewColour window_background(const std::string& label) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(gtk.web_view(label)));
    GdkRGBA* c = nullptr;
    // GTK allocates the colour it returns, so it is freed below after being copied out.
    gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, "background-color", &c, nullptr);
    auto channel = [](double v) { return static_cast<int>(v * 255.0 + 0.5); };
    ViewColour out = c ? ViewColour{channel(c->red), channel(c->green), channel(c->blue)} : ViewColour{};
    if (c) gdk_rgba_free(c);
    return out;
  }
};

using Backends = ::testing::Types<GtkBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, PlatformContract, Backends);

}  // namespace
}  // namespace orv::contract
