// The WebKitGTK backend's web-view methods: addresses, loads, scripts run in the page and the
// handlers a window's page reports to.
#include "platform/gtk/gtk_platform.hpp"

#include "core/text.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace orv {

using namespace gtk_detail;

// While a first load is held, the web view has not been given the address yet, so held_url answers
// for it. A non-empty held_url is the mark of a held load in navigate, reload and stop_page too. A
// view with no address gives an empty string, not an error.
Result<std::string> GtkPlatform::current_url(const std::string& label) const {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  if (!w->held_url.empty()) return w->held_url;
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

Status GtkPlatform::navigate(const std::string& label, const std::string& url) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  // Checked ahead of the held case, so a refused address leaves the held one as it was.
  if (!has_scheme(url)) return fail(fill("not an absolute address: {}", {url}));
  // A held first load stays held: the new address is what it loads.
  if (!w->held_url.empty()) {
    w->held_url = url;
    return ok_status();
  }
  webkit_web_view_load_uri(w->view, url.c_str());
  return ok_status();
}

Status GtkPlatform::reload(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  // A held first load is loaded when its wait ends: that is the reload.
  if (!w->held_url.empty()) return ok_status();
  webkit_web_view_reload(w->view);
  return ok_status();
}

Status GtkPlatform::add_init_script(const std::string& label, const std::string& script) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               nullptr, nullptr);
  // The content manager takes its own reference, so ours is dropped right after. Injection happens
  // at document start, so the document now showing does not run the script.
  webkit_user_content_manager_add_script(w->content, s);
  webkit_user_script_unref(s);
  return ok_status();
}

namespace {

// Carries the callback through GLib's untyped data pointer: allocated in evaluate_in_page, freed
// by on_eval_done.
struct EvalRequest {
  EvalCallback done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // eval_script passes no callback. The finish call above is still needed, as it hands over the
  // value or error to be released here.
  if (!req->done) {
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  if (!value) {
    // The message is copied before the error that owns it is freed.
    std::string text = error && error->message ? error->message : "the script failed";
    if (error) g_error_free(error);
    req->done(fail(text));
    return;
  }
  Json out = nullptr;
  // Undefined and null both succeed as JSON null, while a script ending in 1 + 1 gives the text
  // "2" and so the number 2.
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    std::string text = take_gstr(jsc_value_to_json(value, 0));
    if (!text.empty()) {
      // The false turns parse exceptions off, since none may pass through the C code that calls
      // this function. Unparsable text becomes null instead.
      out = Json::parse(text, nullptr, false);
      if (out.is_discarded()) out = nullptr;
    }
  }
  g_object_unref(value);
  req->done(std::move(out));
}

}  // namespace

void gtk_detail::evaluate_in_page(WebKitWebView* view, const std::string& script,
                                  EvalCallback done) {
  // The length is passed, so the script need not end at a zero byte. The null world name selects
  // the page's own world.
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_eval_done,
                                      new EvalRequest{std::move(done)});
}

// Success means only that the script was handed over; its outcome is dropped in on_eval_done.
Status GtkPlatform::eval_script(const std::string& label, const std::string& script) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  evaluate_in_page(w->view, script, nullptr);
  return ok_status();
}

void GtkPlatform::eval_script_for_result(const std::string& label, const std::string& script,
                                         EvalCallback done) {
  auto w = impl_->find(label);
  if (!w) {
    // Queued rather than called here, so a missing window is also reported through a later
    // callback. Calling an empty function would throw, hence the test.
    if (done) impl_->queue->post([done, label] { done(no_window(label)); });
    return;
  }
  evaluate_in_page(w->view, script, std::move(done));
}

// Once held_url is empty, current_url, navigate and reload act on the view again. Were it kept,
// reload would report success and do nothing.
Status GtkPlatform::stop_page(const std::string& label) {
  auto w = impl_->find(label);
  if (!w) return no_window(label);
  // Asks nothing of the page's process (it may never answer): the process is ended from here.
  // A held first load is dropped with it.
  w->held_url.clear();
  webkit_web_view_terminate_web_process(w->view);
  return ok_status();
}

// The handler is stored on the window's record, so the window must exist first; an unknown label
// is silently ignored. A later call replaces the handler. The three setters below work alike.
void GtkPlatform::set_navigation_handler(const std::string& label, NavigationHandler handler) {
  if (auto w = impl_->find(label)) w->on_navigation = std::move(handler);
}

void GtkPlatform::set_page_load_handler(const std::string& label, PageLoadHandler handler) {
  if (auto w = impl_->find(label)) w->on_page_load = std::move(handler);
}

void GtkPlatform::set_load_failed_handler(const std::string& label, LoadFailedHandler handler) {
  if (auto w = impl_->find(label)) w->on_load_failed = std::move(handler);
}

void GtkPlatform::set_file_drag_handler(const std::string& label, FileDragHandler handler) {
  if (auto w = impl_->find(label)) w->on_file_drag = std::move(handler);
}

}  // namespace orv
