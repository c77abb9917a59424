#pragma once
// The desktop layer on GTK 3 + WebKitGTK 4.1: one GtkWindow with one WebKitWebView per label,
// the app's own files under "orvanel://app/", page calls through an isolated-world relay, and
// single-instance start through GtkApplication.
#include <functional>
#include <memory>
#include <string>

#include "platform/call_rules.hpp"
#include "platform/platform.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace orv {

struct GtkPlatformOptions {
  // The application id; a second launch with the same id hands "activate" to the first.
  std::string application_id = "com.orvanel.app";
  // Cookies, storage and cache of every web view live under this folder, so sign-ins survive a
  // restart. Empty: a folder "webview" under the user data folder and the application id.
  std::string website_data_dir;
  // Off: every process runs on its own (tests start many).
  bool single_instance = true;
};

class GtkPlatform : public Platform {
 public:
  // Fails when there is no display or the web context cannot be set up.
  static Result<std::unique_ptr<GtkPlatform>> create(GtkPlatformOptions options);
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  // --- Platform ---
  Status create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Status close_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Status unminimize_window(const std::string& label) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Result<std::string> title(const std::string& label) const override;
  Result<Point> outer_position(const std::string& label) const override;
  Status set_outer_position(const std::string& label, Point position) override;
  Result<Size> outer_size(const std::string& label) const override;
  Result<Size> inner_size(const std::string& label) const override;
  Status set_inner_size(const std::string& label, Size size) override;
  Status start_dragging(const std::string& label) override;
  void set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  Result<std::string> current_url(const std::string& label) const override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status reload(const std::string& label) override;
  Status add_init_script(const std::string& label, const std::string& script) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  void eval_script_for_result(const std::string& label, const std::string& script,
                              EvalCallback done) override;
  Status stop_page(const std::string& label) override;
  void set_navigation_handler(const std::string& label, NavigationHandler handler) override;
  void set_page_load_handler(const std::string& label, PageLoadHandler handler) override;
  void set_download_handler(const std::string& label, DownloadHandler handler) override;
  void set_load_failed_handler(const std::string& label, LoadFailedHandler handler) override;
  void set_file_drag_handler(const std::string& label, FileDragHandler handler) override;
  Status clear_website_data(const std::vector<std::string>& hosts) override;
  void set_call_handler(CallHandler handler) override;
  void set_asset_handler(AssetHandler handler) override;
  // Handler for the artifact origin's requests (path as for assets), into isolated windows only.
  void set_artifact_handler(AssetHandler handler);
  Status emit(const std::string& label, const std::string& event, const Json& payload) override;
  void set_run_event_handler(RunEventHandler handler) override;
  int run() override;
  void exit(int status) override;
  void run_on_main(std::function<void()> work) override;
  void show_message(const std::string& label, const std::string& title, const std::string& text,
                    std::function<void()> closed) override;
  void run_after(std::int64_t delay_ms, std::function<void()> work) override;
  Status clipboard_set_text(const std::string& text) override;
  Status open_with_default_handler(const std::string& url) override;
  std::string user_data_dir() const override;
  std::string downloads_dir() const override;

  // --- for tests and tools ---
  // Writes a PNG of the visible part of the window's page; works on hidden windows too.
  void snapshot_png(const std::string& label, const std::string& path,
                    std::function<void(Status)> done);
  // The window's web view, or null; for tests that need to poke the toolkit directly.
  WebKitWebView* web_view(const std::string& label) const;

  struct Impl;

 private:
  explicit GtkPlatform(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The name of the isolated script world where the call relay and its handler live.
inline constexpr const char* kBridgeWorld = "orvanel-bridge";

}  // namespace orv
