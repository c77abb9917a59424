// The baseline of the start-up benchmark: a bare WebKitGTK window that serves the same embedded
// workspace page under the same scheme and prints one line at its first load-finished, then
// ends (with --stay it stays open, for the memory benchmark; with --no-gpu its page is painted
// without hardware acceleration, as the program paints its own).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "config/serve.hpp"
#include "config/web_files.hpp"

namespace {

bool stay_open = false;
bool without_gpu = false;

// Built on the first request and kept for the life of the process, so later requests reuse the
// same handler.
orv::AssetHandler& assets() {
  static orv::AssetHandler handler = orv::make_asset_handler(orv::embedded_web_files());
  return handler;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // WebKit gives the path without host or query, so the start page arrives as "/index.html" and is
  // looked up as "index.html".
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  auto response = assets()(path);
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body. WebKit may read the stream after this function has returned, when
  // response and its buffer are gone.
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, response->body.size());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the headers here, which is why they are not among the objects
  // released below.
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_response_set_content_type(r, response->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, r);
  // These drop only the references held here; the request keeps its own.
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    stay_open = stay_open || std::string(argv[i]) == "--stay";
    without_gpu = without_gpu || std::string(argv[i]) == "--no-gpu";
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme has to be registered before the load below, on the default context, because
  // webkit_web_view_new uses that same one.
  webkit_web_context_register_uri_scheme(context, "orvanel", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "orvanel");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (without_gpu) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The unary plus turns the lambda into a plain function pointer for G_CALLBACK. That works only
  // without captures, so stay_open is read from a namespace variable.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
      std::printf("loaded\n");
      // Stdout is block-buffered when it goes to a pipe, so without the flush a waiting reader
      // would not get the line while --stay keeps the process running.
      std::fflush(stdout);
      if (!stay_open) gtk_main_quit();
    }
  }), nullptr);
  webkit_web_view_load_uri(view, "orvanel://app/index.html?workspace=local-first");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
