// quillmoor-app: the one window of Quillmoor. A GTK 4 window whose whole
// content is a WebKit view on the built-in page; the page reaches the engine
// only through the commands of commands.h, carried by the bridge script.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "qm/json.h"
#include "qm/platform.h"
#include "qm/text.h"
#include "schemes.h"
#include "system.h"

namespace {

using namespace qm::app;

constexpr const char* product = "Quillmoor";
constexpr int version[3] = {0, 2, 0};
constexpr const char* resources = "/app/quillmoor/";

// Everything the one window needs, for the life of the process. Tasks come
// last so that they are joined before the state their threads use goes away.
struct App {
  GtkApplication* gtk = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string csp;
  std::string bridge;
  bool automation = false;
  bool page_loaded = false;
  int exit_status = 0;

  // The pointer as last seen over the window, for moving it from the page.
  GdkDevice* device = nullptr;
  double x = 0, y = 0;
  guint32 time = GDK_CURRENT_TIME;

  AllowList allowed;
  Running running;
  System system;
  Tasks tasks;
};

App* app = nullptr;

[[noreturn]] void could_not_start(std::string_view reason) {
  std::fprintf(stderr, "Quillmoor could not start: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
  std::fflush(stderr);
  std::_Exit(101);
}

// Runs `fn` on the window's thread: at once when called there, else soon.
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hands one event to the page's bridge; `payload` is JSON text.
void deliver(const char* kind, const std::string& name, const std::string& payload) {
  if (!app->view) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&args, "{sv}", "name",
                        g_variant_new_string(qm::text::lossy(name).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload",
                        g_variant_new_string(qm::text::lossy(payload).c_str()));
  static constexpr char body[] =
      "if (window.__QUILLMOOR_DELIVER__) window.__QUILLMOOR_DELIVER__(kind, name, payload);";
  webkit_web_view_call_async_javascript_function(app->view, body, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- the two schemes -------------------------------------------------------

void finish_refused(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
            std::string_view type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The headers replace the response's own, content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", app->csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto name = page_file(uri ? uri : "");
  GBytes* bytes = nullptr;
  if (name) {
    std::string key = std::string(resources) + "web/" + *name;
    bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!bytes) return finish_refused(request, G_IO_ERROR_NOT_FOUND, "The page has no such file.");
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, size, content_type(*name));
}

void serve_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto file = open_local_file(uri ? uri : "", app->allowed);
  if (!file) return finish_refused(request, G_IO_ERROR_PERMISSION_DENIED, file.error());
  finish(request, g_unix_input_stream_new(file->fd, TRUE), static_cast<gint64>(file->size),
         file->type);
}

// ---- the bridge --------------------------------------------------------------

// One pending answer to the page, sent on the window's thread.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void answer(Pending* pending, std::string text) {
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
  return "{\"error\":" + qm::json::quote(qm::text::lossy(sentence)) + "}";
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer) {
  auto* pending = new Pending{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::string text;
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw;
    g_free(raw);
  }
  auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
      !request["command"].is_string()) {
    answer(pending, failure_text("The page sent a command the window cannot read."));
    return TRUE;
  }
  std::string name = request["command"].get<std::string>();
  nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
  Reply reply_fn = [pending](qm::Result<std::string> result) {
    if (result)
      answer(pending, "{\"ok\":" + (result->empty() ? std::string("null") : *result) + "}");
    else
      answer(pending, failure_text(result.error()));
  };
  bool known = false;
  try {
    known = dispatch(app->running, app->system, app->tasks, name, args, reply_fn);
  } catch (const std::exception& e) {
    answer(pending, failure_text(e.what()));
    return TRUE;
  }
  if (!known) answer(pending, failure_text("Unknown command: " + name));
  return TRUE;
}

void on_window_message(WebKitUserContentManager*, JSCValue* message, gpointer) {
  char* raw = jsc_value_to_string(message);
  std::string what = raw ? raw : "";
  g_free(raw);
  if (!app->window) return;
  if (what == "zoom") {
    if (gtk_window_is_maximized(app->window))
      gtk_window_unmaximize(app->window);
    else
      gtk_window_maximize(app->window);
  } else if (what == "move" && app->device) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(app->window));
    if (surface && GDK_IS_TOPLEVEL(surface))
      gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), app->device, GDK_BUTTON_PRIMARY, app->x,
                              app->y, app->time);
  }
}

// Notes where the pointer is; the page asks to move the window only after
// the press, so the move starts from the latest position.
gboolean on_pointer(GtkEventControllerLegacy*, GdkEvent* event, gpointer) {
  GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_MOTION_NOTIFY) {
    app->device = gdk_event_get_device(event);
    gdk_event_get_position(event, &app->x, &app->y);
    app->time = gdk_event_get_time(event);
  }
  return FALSE;
}

// ---- drops -------------------------------------------------------------------

void drag_event(const char* type) {
  deliver("drop", "", std::string("{\"type\":\"") + type + "\"}");
}

GdkDragAction on_drag_enter(GtkDropTarget*, double, double, gpointer) {
  drag_event("enter");
  return GDK_ACTION_COPY;
}

GdkDragAction on_drag_motion(GtkDropTarget*, double, double, gpointer) {
  drag_event("over");
  return GDK_ACTION_COPY;
}

void on_drag_leave(GtkDropTarget*, gpointer) { drag_event("leave"); }

gboolean on_drop(GtkDropTarget*, const GValue* value, double, double, gpointer) {
  std::string payload = "{\"type\":\"drop\",\"paths\":[";
  bool first = true;
  if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
    GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
    for (GSList* at = files; at; at = at->next) {
      char* path = g_file_get_path(G_FILE(at->data));
      if (!path) continue;
      if (!first) payload += ',';
      first = false;
      qm::json::put_string(payload, qm::text::lossy(path));
      g_free(path);
    }
    g_slist_free(files);
  }
  payload += "]}";
  deliver("drop", "", payload);
  return TRUE;
}

// ---- the page's guards ---------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && std::string_view(uri).starts_with(page_origin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer) {
#ifdef QM_DEBUG_BUILD
  return FALSE;
#else
  return TRUE;
#endif
}

// Without its web process the window could only stay blank.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (app->page_loaded) return;
  could_not_start(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                      ? "the page's web process ran out of memory."
                      : "the page's web process ended unexpectedly.");
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) app->page_loaded = true;
}

void on_view_close(WebKitWebView*, gpointer) {
  if (app->window) gtk_window_destroy(app->window);
}

// ---- automation (WebDriver) ---------------------------------------------------------

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return app->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, product);
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

// ---- light and dark ----------------------------------------------------------------

void apply_color_scheme(GSettings* settings) {
  char* scheme = g_settings_get_string(settings, "color-scheme");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               std::strcmp(scheme, "prefer-dark") == 0, nullptr);
  g_free(scheme);
}

// GTK 4.8 does not follow the desktop's light or dark choice by itself.
void follow_color_scheme() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return;
  bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");  // kept for the process
  apply_color_scheme(settings);
  g_signal_connect(settings, "changed::color-scheme",
                   G_CALLBACK(+[](GSettings* s, char*, gpointer) { apply_color_scheme(s); }),
                   nullptr);
}

// ---- the window ---------------------------------------------------------------------

// GTK 4 cannot place a window; on X11 the window is centred by hand.
void centre_on_screen(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  if (width <= 0 || height <= 0) gtk_window_get_default_size(GTK_WINDOW(widget), &width, &height);
  int scale = gdk_surface_get_scale_factor(surface);
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
              (area.x + std::max(0, (area.width - width) / 2)) * scale,
              (area.y + std::max(0, (area.height - height) / 2)) * scale);
#else
  (void)widget;
#endif
}

// The theme's controls are about 120 px wide; the page keeps only 88 px free.
constexpr char window_css[] =
    "windowcontrols.quillmoor { margin: 0; padding: 0; border-spacing: 4px; background: none; }"
    "windowcontrols.quillmoor button { min-width: 20px; min-height: 20px; padding: 0;"
    " margin: 0; }"
    "windowcontrols.quillmoor button image { -gtk-icon-size: 12px; padding: 0; margin: 0; }";

WebKitWebView* make_view() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "qm", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "qm-file", serve_file, nullptr, nullptr);
  if (app->automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      app->bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmoor",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quillmoor",
                   G_CALLBACK(on_invoke), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "quillmoorWindow", nullptr);
  g_signal_connect(content, "script-message-received::quillmoorWindow",
                   G_CALLBACK(on_window_message), nullptr);

  WebKitSettings* settings = webkit_settings_new();
#ifdef QM_DEBUG_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", app->automation,
                                            nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return view;
}

void on_activate(GtkApplication* gtk, gpointer) {
  if (app->window) {
    gtk_window_present(app->window);
    return;
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, window_css, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  follow_color_scheme();

  GtkWidget* window = gtk_application_window_new(gtk);
  app->window = GTK_WINDOW(window);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&app->window));
  gtk_window_set_title(app->window, product);
  gtk_window_set_icon_name(app->window, std::string(qm::platform::bundle_id).c_str());
  gtk_window_set_default_size(app->window, 1080, 780);
  gtk_widget_set_size_request(window, 820, 620);
  // An empty, hidden title bar: the page is the whole window, still with
  // the window's own frame and the controls laid over the page.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(titlebar, FALSE);
  gtk_window_set_titlebar(app->window, titlebar);

  app->view = make_view();
  g_object_add_weak_pointer(G_OBJECT(app->view), reinterpret_cast<gpointer*>(&app->view));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(app->view));
  GtkWidget* controls = gtk_window_controls_new(GTK_PACK_START);
  gtk_window_controls_set_decoration_layout(GTK_WINDOW_CONTROLS(controls),
                                            "close,minimize,maximize:");
  gtk_widget_add_css_class(controls, "quillmoor");
  gtk_widget_set_halign(controls, GTK_ALIGN_START);
  gtk_widget_set_valign(controls, GTK_ALIGN_START);
  gtk_widget_set_margin_start(controls, 10);
  gtk_widget_set_margin_top(controls, 10);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), controls);
  gtk_window_set_child(app->window, overlay);

  // Drops are taken before the view sees them: the view would swallow them,
  // or open the dropped folder as a page.
  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
  g_signal_connect(drop, "enter", G_CALLBACK(on_drag_enter), nullptr);
  g_signal_connect(drop, "motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(drop, "leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(drop, "drop", G_CALLBACK(on_drop), nullptr);
  gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(drop));

  GtkEventController* pointer = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(pointer, GTK_PHASE_CAPTURE);
  g_signal_connect(pointer, "event", G_CALLBACK(on_pointer), nullptr);
  gtk_widget_add_controller(window, pointer);

  g_signal_connect(window, "map", G_CALLBACK(centre_on_screen), nullptr);
  webkit_web_view_load_uri(app->view, (std::string(page_origin) + "index.html").c_str());
  gtk_window_present(app->window);
}

// ---- the System hooks the window provides ------------------------------------------------

void pick_folders(const std::string& title, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* picker = gtk_file_chooser_native_new(
      title.c_str(), app->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(picker), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
  auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect(picker, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* done = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
                         auto* file = G_FILE(g_list_model_get_item(files, i));
                         if (char* path = g_file_get_path(file)) {
                           paths.push_back(qm::text::lossy(path));
                           g_free(path);
                         }
                         g_object_unref(file);
                       }
                       g_object_unref(files);
                     }
                     (*done)(std::move(paths));
                     delete done;
                     g_object_unref(dialog);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
}

std::string display_reason() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  if ((!wayland || !*wayland) && (!x11 || !*x11))
    return "no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set).";
  std::string name = (x11 && *x11) ? x11 : wayland;
  return "cannot open the display " + qm::text::for_terminal(name) + ".";
}

std::string resource_text(const std::string& name) {
  GBytes* bytes = g_resources_lookup_data((std::string(resources) + name).c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) could_not_start("the built-in page files are missing (" + name + ").");
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  static App state;
  app = &state;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) app->automation = true;

  // 1. The window shell.
  if (!gtk_init_check()) could_not_start(display_reason());
  g_set_application_name(product);
  app->gtk = gtk_application_new(std::string(qm::platform::bundle_id).c_str(),
                                 G_APPLICATION_NON_UNIQUE);

  // 2-4. The folder picker and the other hooks, the shared state, the commands.
  app->system = desktop_system();
  app->system.allow_file = [](const std::string& path) { app->allowed.allow(path); };
  app->system.pick_folders = pick_folders;
  app->system.emit = [](const std::string& event, const std::string& payload) {
    on_main([event, payload] { deliver("event", event, payload); });
  };
  app->system.exit = [](int status) {
    on_main([status] {
      app->exit_status = status;
      g_idle_add(
          [](gpointer) -> gboolean {
            std::fflush(stdout);
            g_application_quit(G_APPLICATION(app->gtk));
            return G_SOURCE_REMOVE;
          },
          nullptr);
    });
  };

  // 5. The built-in configuration: the page's policy and the bridge.
  app->csp = qm::text::trim_white(resource_text("content-security-policy.txt"));
  app->bridge = resource_text("bridge.js");
  resource_text("web/index.html");
  if (app->csp.empty()) could_not_start("the page's content security policy is empty.");

  // 6. The window, then the event loop.
  g_signal_connect(app->gtk, "activate", G_CALLBACK(on_activate), nullptr);
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app->gtk), 1, args);
  g_object_unref(app->gtk);
  std::fflush(stdout);
  return status != 0 ? status : app->exit_status;
}
