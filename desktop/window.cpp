/*
 * Creates the program's single window when the GtkApplication is activated, and provides the
 * window operations that other code calls: toggling maximised, starting a move, and picking
 * folders. on_activate builds a window with an empty, hidden title bar. Its content is an overlay
 * of the web view from make_view and the window buttons. It loads the page and installs a
 * capture-phase controller that records the latest press or motion, which begin_move later uses.
 * app.window and app.view are weak pointers that GObject clears on destruction, and every user
 * checks them first. The file also makes GTK follow the desktop's dark-style setting and tells the
 * page which side the buttons are on.
 */
#include "window.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "qm/platform.h"
#include "qm/text.h"
#include "webview.h"

namespace qm::app {
namespace {

// ---- light and dark ----------------------------------------------------------------

void apply_color_scheme(GSettings* settings) {
  // The returned string is newly allocated and freed below.
  char* scheme = g_settings_get_string(settings, "color-scheme");
  // Only "prefer-dark" selects the dark theme; every other value gives the light one.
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
  // The leading + turns the lambda, which captures nothing, into a plain function pointer that
  // G_CALLBACK can take.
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
  // On any display other than X11 this does nothing, leaving placement to the compositor.
  if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  // Before the first allocation the width and height can be 0, so the default size, 1080 by 780,
  // is used instead.
  if (width <= 0 || height <= 0) gtk_window_get_default_size(GTK_WINDOW(widget), &width, &height);
  int scale = gdk_surface_get_scale_factor(surface);
  // Example: a monitor at 0,0 of 1920 by 1080 and a window of 1080 by 780 at scale 1 go to (420,
  // 150); at scale 2 both values are doubled to X's device pixels. std::max keeps the corner on
  // the monitor when the window is larger than it.
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
              (area.x + std::max(0, (area.width - width) / 2)) * scale,
              (area.y + std::max(0, (area.height - height) / 2)) * scale);
#else
  (void)widget;
#endif
}

// Notes where the pointer is; the page asks to move the window only after
// the press, so the move starts from the latest position.
gboolean on_pointer(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
  auto& app = *static_cast<App*>(data);
  GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_MOTION_NOTIFY) {
    app.device = gdk_event_get_device(event);
    gdk_event_get_position(event, &app.x, &app.y);
    app.time = gdk_event_get_time(event);
  }
  // FALSE lets the event go on to the web view, so recording the pointer never takes a click away
  // from the page.
  return FALSE;
}

// The controls' look (window.css, in the resource bundle), for the whole display.
void load_window_css() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_resource(css, (std::string(resources) + "window.css").c_str());
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the provider.
  g_object_unref(css);
}

void on_activate(GtkApplication* gtk, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // A second activation, such as launching the program again, only raises the existing window.
  if (app.window) {
    gtk_window_present(app.window);
    return;
  }
  load_window_css();
  follow_color_scheme();

  GtkWidget* window = gtk_application_window_new(gtk);
  app.window = GTK_WINDOW(window);
  // GObject sets app.window to null when the window is destroyed, which the guards in
  // on_view_close, toggle_maximized and begin_move rely on.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&app.window));
  gtk_window_set_title(app.window, product);
  gtk_window_set_icon_name(app.window, std::string(qm::platform::bundle_id).c_str());
  gtk_window_set_default_size(app.window, 1080, 780);
  // The default size is 1080 by 780 and the smallest allowed is 820 by 620.
  gtk_widget_set_size_request(window, 820, 620);
  // An empty, hidden title bar: the page is the whole window, still with
  // the window's own frame and the controls laid over the page.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(titlebar, FALSE);
  gtk_window_set_titlebar(app.window, titlebar);

  app.view = make_view(app);
  g_object_add_weak_pointer(G_OBJECT(app.view), reinterpret_cast<gpointer*>(&app.view));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(app.view));
  // The buttons where the desktop's decoration layout puts them, each side's
  // laid over that corner of the page, which leaves room there.
  for (GtkPackType side : {GTK_PACK_START, GTK_PACK_END}) {
    GtkWidget* controls = gtk_window_controls_new(side);
    gtk_widget_add_css_class(controls, "quillmoor");
    gtk_widget_set_halign(controls, side == GTK_PACK_START ? GTK_ALIGN_START : GTK_ALIGN_END);
    gtk_widget_set_valign(controls, GTK_ALIGN_START);
    gtk_widget_set_margin_start(controls, 10);
    gtk_widget_set_margin_end(controls, 10);
    gtk_widget_set_margin_top(controls, 10);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), controls);
  }
  // A layout changed while the window is open moves the page's room too.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-decoration-layout",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     // The view may already be destroyed while the settings object lives on.
                     if (a->view == nullptr) return;
                     // Sets data-controls on the page's root element to "start", "end", "both" or
                     // "none".
                     const std::string script = "document.documentElement.dataset.controls = '" + controls_side() + "'";
                     webkit_web_view_evaluate_javascript(a->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr);
                   }),
                   &app);
  gtk_window_set_child(app.window, overlay);

  take_drops(app, window);

  GtkEventController* pointer = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(pointer, GTK_PHASE_CAPTURE);
  g_signal_connect(pointer, "event", G_CALLBACK(on_pointer), &app);
  gtk_widget_add_controller(window, pointer);

  // Centring waits for "map", when the surface exists and its monitor can be found.
  g_signal_connect(window, "map", G_CALLBACK(centre_on_screen), nullptr);
  webkit_web_view_load_uri(app.view, (std::string(page_origin) + "index.html").c_str());
  gtk_window_present(app.window);
}

}  // namespace

// Example: "appmenu:minimize,maximize,close" splits at the colon, into "appmenu", which has no
// button, and the rest, which has them, so the result is "end". A layout with no colon is all
// start side. Buttons are found by substring.
std::string controls_side(std::string_view layout) {
  auto has_button = [](std::string_view part) {
    for (std::string_view button : {"close", "minimize", "maximize"})
      if (part.find(button) != std::string_view::npos) return true;
    return false;
  };
  const std::size_t colon = layout.find(':');
  const bool start = has_button(layout.substr(0, colon));
  const bool end = colon != std::string_view::npos && has_button(layout.substr(colon + 1));
  return start && end ? "both" : start ? "start" : end ? "end" : "none";
}

std::string controls_side() {
  gchar* layout = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout, nullptr);
  // An unset layout counts as empty, giving "none".
  std::string side = controls_side(layout != nullptr ? layout : "");
  g_free(layout);
  return side;
}

void connect_window(App& app) {
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
}

void toggle_maximized(App& app) {
  if (!app.window) return;
  if (gtk_window_is_maximized(app.window))
    gtk_window_unmaximize(app.window);
  else
    gtk_window_maximize(app.window);
}

void begin_move(App& app) {
  // device stays null until on_pointer has seen a press or a motion, and no move can start before
  // then.
  if (!app.window || !app.device) return;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(app.window));
  if (surface && GDK_IS_TOPLEVEL(surface))
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), app.device, GDK_BUTTON_PRIMARY, app.x, app.y,
                            app.time);
}

void pick_folders(App& app, const std::string& title,
                  std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* picker = gtk_file_chooser_native_new(
      title.c_str(), app.window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(picker), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
  // The callback lives on the heap as the signal's user data, and the response handler deletes it
  // after one call.
  auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect(picker, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* done = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                     std::vector<std::string> paths;
                     // Cancelling or closing the picker still calls `done`, with an empty list.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
                         auto* file = G_FILE(g_list_model_get_item(files, i));
                         // Folders with no local path are skipped.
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
                     // Releases the reference from gtk_file_chooser_native_new, so the picker is
                     // freed once it has answered.
                     g_object_unref(dialog);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
}

}  // namespace qm::app
