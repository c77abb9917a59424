// Downloads: the window's handler decides where a file goes, and hears when it is done.
#include "platform/gtk/gtk_internal.hpp"

#include "core/console.hpp"

namespace orv {
namespace gtk_detail {
namespace {

struct DownloadState {
  std::weak_ptr<int> alive;
  GtkPlatform::Impl* owner;
  std::string label;
  std::string url;
  std::string destination;
  bool user_gesture = false;
  std::string initiator;
  bool failed = false;
  bool refused = false;
  bool reported = false;  // a handler saw the request
};

DownloadHandler download_handler(DownloadState& s) {
  if (s.alive.expired()) return nullptr;
  auto win = s.owner->find(s.label);
  return win ? win->on_download : nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& s = *static_cast<DownloadState*>(data);
  DownloadHandler h = download_handler(s);
  if (!h) return FALSE;  // WebKit's own choice
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::Requested;
  ev.url = s.url;
  ev.suggested_name = suggested ? suggested : "";
  ev.user_gesture = s.user_gesture;
  ev.initiator = s.initiator;
  bool go = false;
  try {
    go = h(s.label, ev);
  } catch (const std::exception& e) {
    say_error(std::string("[platform] download handler failed: ") + e.what());
  }
  s.reported = true;
  if (go && ev.destination.empty()) {
    std::string name = take_gstr(g_path_get_basename(ev.suggested_name.c_str()));
    if (name.empty() || name == "." || name == "/" || name == "..") name = "download";
    const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string dir = dl ? dl : std::string(g_get_home_dir()) + "/Downloads";
    ev.destination = dir + "/" + name;
  }
  if (!go) {
    s.refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  GError* error = nullptr;
  std::string uri = take_gstr(g_filename_to_uri(ev.destination.c_str(), nullptr, &error));
  if (error) {
    say_error(std::string("[platform] bad download destination: ") + error->message);
    g_error_free(error);
    s.refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  s.destination = ev.destination;
  webkit_download_set_destination(download, uri.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto& s = *static_cast<DownloadState*>(data);
  if (!s.reported || s.refused) return;
  DownloadHandler h = download_handler(s);
  if (!h) return;
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::Finished;
  ev.url = s.url;
  ev.destination = s.destination;
  ev.success = !s.failed;
  try {
    h(s.label, ev);
  } catch (const std::exception& e) {
    say_error(std::string("[platform] download handler failed: ") + e.what());
  }
}

// The document that asked for the download. WebKit gives a navigation's request the referrer of
// the document that started it (a frame's own, never its parent's), under that document's
// referrer policy: a page that sends none leaves the download unclaimed. A "blob:" address has
// no referrer but carries the origin of the document that made the file.
std::string download_initiator(WebKitURIRequest* req, const std::string& url) {
  constexpr std::string_view kBlob = "blob:";
  if (g_ascii_strncasecmp(url.c_str(), kBlob.data(), kBlob.size()) == 0) return url.substr(kBlob.size());
  SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr;
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referrer ? referrer : "";
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto* s = new DownloadState{impl->alive, impl, {}, {}, {}};
  std::shared_ptr<Win> win;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) win = impl->find_view(view);
  if (win) s->label = win->label;
  WebKitURIRequest* req = webkit_download_get_request(download);
  if (req) s->url = webkit_uri_request_get_uri(req);
  s->initiator = download_initiator(req, s->url);
  // The newest navigation to the same address is the one that became this download.
  if (win) {
    auto& recent = win->recent_navigations;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      if (it->url != s->url) continue;
      s->user_gesture = it->user_gesture;
      recent.erase(std::next(it).base());
      break;
    }
  }
  g_object_set_data_full(G_OBJECT(download), "orvanel-download", s,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), s);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), s);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), s);
}

}  // namespace

void connect_downloads(GtkPlatform::Impl& impl) {
  g_signal_connect(impl.context, "download-started", G_CALLBACK(on_download_started), &impl);
  g_signal_connect(impl.app_context, "download-started", G_CALLBACK(on_download_started), &impl);
}

}  // namespace gtk_detail

using namespace gtk_detail;

void GtkPlatform::set_download_handler(const std::string& label, DownloadHandler handler) {
  if (auto w = impl_->find(label)) w->on_download = std::move(handler);
}

}  // namespace orv
