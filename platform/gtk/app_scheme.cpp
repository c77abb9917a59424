// The app's own files under "orvanel://app/", served to the app's own pages only, and artifact
// documents under "orvanel://artifact/", served to isolated windows only.
#include "platform/gtk/gtk_internal.hpp"

#include <libsoup/soup.h>

#include "core/console.hpp"

namespace orv {
namespace gtk_detail {
namespace {

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkPlatform::Impl*>(data)->serve_asset(request);
}

bool valid_header_text(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

// An isolated page saves nothing: its downloads are refused before they begin.
void on_isolated_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void register_scheme_on(WebKitWebContext* context, GtkPlatform::Impl& impl) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme, &impl, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kAppScheme);
}

}  // namespace

void register_app_scheme(GtkPlatform::Impl& impl) {
  register_scheme_on(impl.context, impl);
  register_scheme_on(impl.app_context, impl);
}

WebKitWebContext* isolated_context(GtkPlatform::Impl& impl) {
  if (impl.isolated_context) return impl.isolated_context;
  // A context of its own is a process pool of its own: no isolated page ever shares a web
  // process (or cookies and storage) with the app's page or the providers' pages.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl.isolated_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_scheme_on(impl.isolated_context, impl);
  g_signal_connect(impl.isolated_context, "download-started", G_CALLBACK(on_isolated_download), nullptr);
  return impl.isolated_context;
}

}  // namespace gtk_detail

using namespace gtk_detail;

void GtkPlatform::Impl::serve_asset(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto win = view ? find_view(view) : nullptr;
  if (!win || !(win->app_page || win->isolated)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                    "the app's files are served to its own pages only");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string app_prefix = std::string(kAppOrigin) + "/";
  std::string artifact_prefix = std::string(kArtifactOrigin) + "/";
  std::optional<AssetResponse> found;
  // An isolated window gets artifact documents and nothing else; the app's pages get the app's
  // files and never an artifact, whose scripts would run in the app page's own process.
  bool artifact = win->isolated;
  const std::string& prefix = artifact ? artifact_prefix : app_prefix;
  if (uri.rfind(prefix, 0) == 0) {
    std::string path = uri.substr((artifact ? artifact_prefix : app_prefix).size());
    path = path.substr(0, path.find_first_of("?#"));
    AssetHandler h = artifact ? on_artifact : on_asset;
    if (h) {
      try {
        found = h(path);
      } catch (const std::exception& e) {
        say_error(std::string("[platform] asset handler failed: ") + e.what());
      }
    }
  }
  AssetResponse r = found ? std::move(*found) : AssetResponse{404, "text/plain", "not found", {}};
  if (r.content_type.empty() || !valid_header_text(r.content_type))
    r.content_type = "application/octet-stream";
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  int status = (r.status >= 100 && r.status <= 599) ? r.status : 500;
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // Once headers are set, Content-Type must be among them or the page refuses scripts.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (auto& [name, value] : r.headers) {
    if (name.empty() || !valid_header_text(name) || !valid_header_text(value) ||
        name.find(':') != std::string::npos)
      continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkPlatform::set_asset_handler(AssetHandler handler) { impl_->on_asset = std::move(handler); }
void GtkPlatform::set_artifact_handler(AssetHandler handler) {
  impl_->on_artifact = std::move(handler);
}

}  // namespace orv
