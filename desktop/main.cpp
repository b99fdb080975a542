// quillmoor-app: the one window of Quillmoor. A GTK 4 window whose whole
// content is a WebKit view on the built-in page; the page reaches the engine
// only through the commands of commands.h, carried by the bridge script.
// This file only starts it: window.cpp, webview.cpp and bridge.cpp do the rest.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "bridge.h"
#include "qm/platform.h"
#include "qm/text.h"
#include "system.h"
#include "window.h"

namespace {

using namespace qm::app;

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

// The commands' calls of the system: the desktop's own, plus what only the
// window can do.
void connect_system(App& app) {
  app.system = desktop_system();
  // Commands run on workers; the file manager is asked from the window's
  // loop, whose main context carries its answer back.
  app.system.reveal = [](const std::string& path, std::function<void(qm::Result<void>)> done) {
    on_main([path, done = std::move(done)]() mutable { reveal_in_file_manager(path, std::move(done)); });
  };
  app.system.allow_file = [&app](const std::string& path) { app.allowed.allow(path); };
  app.system.pick_folders = [&app](const std::string& title,
                                   std::function<void(std::vector<std::string>)> done) {
    pick_folders(app, title, std::move(done));
  };
  app.system.emit = [&app](const std::string& event, const std::string& payload) {
    emit_event(app, event, payload);
  };
  // A notification only when the person is elsewhere; clicking it runs the
  // application's "present" action, which brings the window forward.
  app.system.notify = [&app](const std::string& text) {
    on_main([&app, text] {
      if (app.window == nullptr || gtk_window_is_active(app.window)) return;
      GNotification* note = g_notification_new(product);
      g_notification_set_body(note, text.c_str());
      g_notification_set_default_action(note, "app.present");
      g_application_send_notification(G_APPLICATION(app.gtk), "scan-ended", note);
      g_object_unref(note);
    });
  };
  // Quits from an idle turn of the loop, so that the command asking for it
  // has its answer on the way first.
  app.system.exit = [&app](int status) {
    on_main([&app, status] {
      app.exit_status = status;
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::fflush(stdout);
            g_application_quit(G_APPLICATION(static_cast<App*>(data)->gtk));
            return G_SOURCE_REMOVE;
          },
          &app);
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Lives until main returns: every callback of the window gets it as its data.
  App app;
  qm::platform::return_freed_memory();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) app.automation = true;

  // Without a GPU, GTK's OpenGL renderer would only set up a software one
  // before the first frame; its plain renderer draws the same window sooner.
  app.software_rendering = software_rendering();
  if (app.software_rendering) g_setenv("GSK_RENDERER", "cairo", FALSE);
  // Without a display there is no window to show: one sentence, then stop.
  if (!gtk_init_check()) could_not_start(display_reason());
  g_set_application_name(product);
  // Non-unique: a second start opens a second window rather than talking to
  // the first over the session bus, which may not be there.
  app.gtk = gtk_application_new(std::string(qm::platform::bundle_id).c_str(),
                                G_APPLICATION_NON_UNIQUE);
  connect_system(app);
  GSimpleAction* present = g_simple_action_new("present", nullptr);
  g_signal_connect(present, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     if (a->window != nullptr) gtk_window_present(a->window);
                   }),
                   &app);
  g_action_map_add_action(G_ACTION_MAP(app.gtk), G_ACTION(present));
  g_object_unref(present);

  // A broken build shows up here, at start, rather than as a blank window.
  app.csp = qm::text::trim_white(resource_text("content-security-policy.txt"));
  app.bridge = resource_text("bridge.js") + "(\"" + platform_name + "\", \"" + controls_side() + "\");\n";
  resource_text("web/index.html");
  resource_text("window.css");
  if (app.csp.empty()) could_not_start("the page's content security policy is empty.");

  connect_window(app);
  // GApplication would take our own arguments for its options, or for files
  // it cannot open.
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app.gtk), 1, args);
  status = status != 0 ? status : app.exit_status;
  std::fflush(stdout);
  // A command stuck on a mount that never answers must not keep the process
  // alive once the window is gone: end without waiting for it.
  if (!qm::app::settle(app.tasks, qm::app::stop_grace * 4) || app.file_jobs.load() > 0) std::_Exit(status);
  g_object_unref(app.gtk);
  return status;
}
