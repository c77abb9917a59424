// Page calls: the relay's message read, checked and handed to the call handler with its
// caller, the answer delivered once on the main thread; and events going the other way.
#include "core/json_answer.hpp"
#include "platform/gtk/gtk_internal.hpp"

#include "core/text.hpp"

namespace orv {
namespace gtk_detail {
namespace {

constexpr const char* kHandlerName = "orvanel";

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto win = static_cast<Win*>(data)->shared_from_this();
  win->owner->handle_call(*win, message, reply);
  return TRUE;
}

}  // namespace

void connect_page_calls(Win& win) {
  // One content manager per view: which manager received a message is the caller's identity.
  webkit_user_content_manager_register_script_message_handler_with_reply(win.content,
                                                                         kHandlerName, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect(win.content, signal.c_str(), G_CALLBACK(on_script_message), &win);
}

}  // namespace gtk_detail

using namespace gtk_detail;

namespace {

// The answer may come from any thread; it is handed to the page on the main thread, behind
// whatever was queued for the page before it.
Responder page_responder(const std::shared_ptr<MainQueue>& q, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply);
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  std::shared_ptr<JSCContext> js_ref(js, [](JSCContext* c) { g_object_unref(c); });
  return Responder([q, pending, js_ref](bool ok, const Json& v) mutable {
    std::string text = ok ? answer_text(v) : (v.is_string() ? v.get<std::string>() : dump_json(v));
    auto p = std::move(pending);
    auto c = std::move(js_ref);
    auto deliver = [p, c, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(c.get(), text.c_str());
        webkit_script_message_reply_return_value(p->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(p->reply, text.c_str());
      }
    };
    if (q->can_run_now())
      deliver();
    else
      q->post(std::move(deliver));
  });
}

// A text as bytes, refused when longer than the limit (its length is read first, so a huge
// one is not copied to be refused). Empty, or the refusal.
std::string read_page_text(JSCValue* v, const char* name, std::string& out, std::size_t limit) {
  if (!v || !jsc_value_is_string(v)) return fill("malformed page call: \"{}\" is not a text", {name});
  JSCValue* len = jsc_value_object_get_property(v, "length");
  double n = len ? jsc_value_to_double(len) : 0;
  if (len) g_object_unref(len);
  if (n > static_cast<double>(limit)) return kPageCallTooLarge;
  // As bytes: the plain conversion stops at a NUL, so "quit_app\0x" would run quit_app.
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  out.assign(data ? data : "", data ? size : 0);
  if (bytes) g_bytes_unref(bytes);
  return out.size() > limit ? std::string(kPageCallTooLarge) : std::string();
}

// The message's caller address, command and arguments' text, each held to its limit.
struct CallParts {
  std::string packed, args_own;
  std::string_view args_text;
  std::string url;
  std::string command;
};

// Reads the message into `parts`; empty, or the refusal.
std::string read_call_parts(JSCValue* message, CallParts& parts) {
  auto text_property = [&](const char* name, std::string& out, std::size_t limit) -> std::string {
    JSCValue* v = jsc_value_object_get_property(message, name);
    std::string error = read_page_text(v, name, out, limit);
    if (v) g_object_unref(v);
    return error;
  };
  std::string error;
  if (jsc_value_is_string(message)) {
    // The relay's usual message, one text: "address\ncommand\narguments". Neither the address
    // nor the command holds a line break (the relay sends a call where one does as an object of
    // three texts), so the first two breaks part them, whatever the arguments hold. One text
    // crosses from the page in much less time than an object of three.
    std::string& packed = parts.packed;
    error = read_page_text(message, "call", packed,
                           kMaxCallerUrlBytes + kMaxCommandNameBytes + kMaxPageCallBytes + 2);
    std::size_t end_url = error.empty() ? packed.find('\n') : std::string::npos;
    std::size_t end_cmd = end_url == std::string::npos ? end_url : packed.find('\n', end_url + 1);
    if (error.empty() && end_cmd == std::string::npos) error = "malformed page call: not a call";
    if (error.empty()) {
      parts.url.assign(packed, 0, end_url);
      parts.command.assign(packed, end_url + 1, end_cmd - end_url - 1);
      parts.args_text = std::string_view(packed).substr(end_cmd + 1);
      if (parts.url.size() > kMaxCallerUrlBytes || parts.command.size() > kMaxCommandNameBytes ||
          parts.args_text.size() > kMaxPageCallBytes)
        error = kPageCallTooLarge;
    }
  } else if (!jsc_value_is_object(message)) {
    error = "malformed page call: not an object";
  } else {
    error = text_property("cmd", parts.command, kMaxCommandNameBytes);
    if (error.empty()) error = text_property("args", parts.args_own, kMaxPageCallBytes);
    if (error.empty()) error = text_property("url", parts.url, kMaxCallerUrlBytes);
    parts.args_text = parts.args_own;
  }
  return error;
}

}  // namespace

void GtkPlatform::Impl::handle_call(Win& win, JSCValue* message, WebKitScriptMessageReply* reply) {
  Responder responder = page_responder(queue, message, reply);
  PageCall call;
  CallParts parts;
  std::string error = read_call_parts(message, parts);
  call.command = std::move(parts.command);
  if (error.empty()) {
    auto args = read_page_call(call.command, parts.args_text);
    if (args)
      call.args = std::move(*args);
    else
      error = args.error();
  }
  if (!error.empty()) {
    responder.reject(error);
    return;
  }
  call.from.window_label = win.label;
  call.from.top_frame = true;  // the relay lives in top frames only
  call.from.url = parts.url;
  call.from.origin = call_origin_of(parts.url);
  call.reply = responder;
  CallHandler h = on_call;
  if (!h) {
    responder.reject(fill("Command {} not found", {call.command}));
    return;
  }
  try {
    h(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("the command failed");
  }
}

void GtkPlatform::set_call_handler(CallHandler handler) { impl_->on_call = std::move(handler); }

Status GtkPlatform::emit(const std::string& label, const std::string& event, const Json& payload) {
  {
    std::lock_guard<std::mutex> lock(impl_->labels_mutex);
    if (!impl_->labels.count(label)) return no_window(label);
  }
  std::string script = "window.__ORVANEL_INTERNALS__ && window.__ORVANEL_INTERNALS__.emit(" +
                       dump_json(Json(event)) + ", " + dump_json(payload) + ")";
  Impl* s = impl_.get();
  impl_->queue->post([s, label, script = std::move(script)] {
    auto w = s->find(label);
    if (!w) return;
    evaluate_in_page(w->view, script, nullptr);
  });
  return ok_status();
}

}  // namespace orv
