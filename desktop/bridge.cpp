/*
 * Carries the page's commands through the "quillmoor" handler, which sends a reply. on_invoke
 * reads the request and dispatches it with the App's running scan, system hooks and tasks. Every
 * path ends by passing one JSON answer to answer, which returns it to the page on the window's
 * thread. Move and zoom requests come through "quillmoorWindow", which sends no reply. Events flow
 * the other way: emit_event posts to the main thread, where deliver calls the page's delivery
 * function if the page has defined it.
 */
#include "bridge.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qm/json.h"
#include "qm/text.h"
#include "window.h"

namespace qm::app {
namespace {

// One pending answer to the page, sent on the window's thread.
struct Pending {
  // Both references are taken in on_invoke and dropped in answer together with the Pending itself,
  // so each Pending must be answered exactly once.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void answer(Pending* pending, std::string text) {
  // Replies may come from task threads, so the text is moved into a closure and the WebKit calls
  // run on the window's thread.
  on_main([pending, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  });
}

std::string failure_text(std::string_view sentence) {
  qm::json::Writer w;
  w.begin_object();
  w.key("error").text(qm::text::lossy(sentence));
  w.end_object();
  return w.take();
}

// A command's answer is JSON text already; no text at all stands for null.
std::string success_text(std::string_view result) {
  qm::json::Writer w;
  w.begin_object();
  // A result of "null" gives an ok of null, and so does an empty result. Any other result is
  // inserted unchecked, so it must already be valid JSON.
  if (result.empty())
    w.key("ok").null();
  else
    w.key("ok").raw(result);
  w.end_object();
  return w.take();
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto& app = *static_cast<App*>(data);
  // The Pending is made first so that every return below, including an unreadable request, can
  // answer the page.
  auto* pending = new Pending{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // The text is looked at in the bytes WebKit hands over: its size and
  // nesting are checked before anything parses or copies it.
  GBytes* bytes = jsc_value_is_string(message) ? jsc_value_to_string_as_bytes(message) : nullptr;
  gsize size = 0;
  const char* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  Result<Request> request = read_request(text ? std::string_view(text, size) : std::string_view());
  // The bytes are released once read_request has built its own Request from them.
  if (bytes) g_bytes_unref(bytes);
  if (!request) {
    answer(pending, failure_text(request.error()));
    // Returning TRUE keeps the reply open for answer to send later.
    return TRUE;
  }
  const std::string& name = request->command;
  const nlohmann::json& args = request->args;
  // Captures only pending, so it must be called at most once; it may be called later, from
  // whichever thread ends the command.
  Reply reply_fn = [pending](qm::Result<std::string> result) {
    answer(pending, result ? success_text(*result) : failure_text(result.error()));
  };
  bool known = false;
  try {
    known = dispatch(app.running, app.system, app.tasks, name, args, reply_fn);
  } catch (const std::exception& e) {
    // A throw from dispatch becomes the page's answer instead of leaving the reply unanswered.
    answer(pending, failure_text(e.what()));
    return TRUE;
  }
  // dispatch returns false only for a name it does not handle, without using reply_fn. For
  // example, the command "nope" is answered "Unknown command: nope".
  if (!known) answer(pending, failure_text("Unknown command: " + name));
  return TRUE;
}

void on_window_message(WebKitUserContentManager*, JSCValue* message, gpointer data) {
  auto& app = *static_cast<App*>(data);
  char* raw = jsc_value_to_string(message);
  std::string what = raw ? raw : "";
  g_free(raw);
  // Any text other than "zoom" or "move" is ignored.
  if (what == "zoom")
    toggle_maximized(app);
  else if (what == "move")
    begin_move(app);
}

void add_script(WebKitUserContentManager* content, const char* source) {
  // Injected into the top frame only, at document start, so the script is present before the
  // page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(
      source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The smoke run's driver is the window's, not the page's: only a smoke run
// (QM_SMOKE naming a folder) has it, after the bridge it drives the page through.
void add_smoke_script(WebKitUserContentManager* content) {
  const char* folder = std::getenv("QM_SMOKE");
  // With QM_SMOKE unset or empty, no smoke script is added.
  if (folder == nullptr || folder[0] == '\0') return;
  std::string key = std::string(resources) + "smoke.js";
  GBytes* bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // could_not_start never returns, so bytes is non-null below.
  if (!bytes) could_not_start("the built-in page files are missing (smoke.js).");
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied into a string so that add_script gets a terminated C string that stays valid after the
  // bytes are released.
  std::string text(data, size);
  g_bytes_unref(bytes);
  add_script(content, text.c_str());
}

}  // namespace

void add_bridge(App& app, WebKitUserContentManager* content) {
  // The bridge is added before the smoke script, which drives the page through it.
  add_script(content, app.bridge.c_str());
  add_smoke_script(content);
  // The signal's detail must match this handler name for on_invoke to be called.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmoor",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quillmoor",
                   G_CALLBACK(on_invoke), &app);
  webkit_user_content_manager_register_script_message_handler(content, "quillmoorWindow", nullptr);
  g_signal_connect(content, "script-message-received::quillmoorWindow",
                   G_CALLBACK(on_window_message), &app);
}

void deliver(App& app, const char* kind, const std::string& name, const std::string& payload) {
  // An event for a view that is already gone is dropped.
  if (!app.view) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&args, "{sv}", "name",
                        g_variant_new_string(qm::text::lossy(name).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload",
                        g_variant_new_string(qm::text::lossy(payload).c_str()));
  // Runs with kind, name and payload bound from the vardict. If the page has not installed its
  // delivery function yet, the event is dropped.
  static constexpr char body[] =
      "if (window.__QUILLMOOR_DELIVER__) window.__QUILLMOOR_DELIVER__(kind, name, payload);";
  // No callback is given, so the script's result and any error are ignored.
  webkit_web_view_call_async_javascript_function(app.view, body, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void emit_event(App& app, const std::string& event, const std::string& payload) {
  // Event and payload are copied, since the caller's strings may be gone when the main loop runs
  // this; app is held by reference and must still exist then.
  on_main([&app, event, payload] { deliver(app, "event", event, payload); });
}

}  // namespace qm::app
