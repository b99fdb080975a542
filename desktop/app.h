// The window's state, one per process: made by main() and handed to every
// GTK and WebKit callback as its user data, so no code reaches it any other way.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "commands.h"
#include "schemes.h"
#include "thumbnail.h"

namespace qm::app {

inline constexpr const char* product = "Quillmoor";
inline constexpr int version[3] = {0, 2, 0};
// The prefix of the built-in files in the program's resource bundle.
inline constexpr std::string_view resources = "/app/quillmoor/";

// Tasks come last so that they are joined before the state their threads use
// goes away.
struct App {
  GtkApplication* gtk = nullptr;
  GtkWindow* window = nullptr;  // null once the window is gone
  WebKitWebView* view = nullptr;  // null once the view is gone
  std::string csp;
  std::string bridge;
  bool automation = false;
  bool software_rendering = false;  // see system.h
  bool page_loaded = false;
  // Said on the page's error line once it has loaded again after its web
  // process ended; reloads in a row that ended before the page loaded.
  std::string notice;
  int failed_reloads = 0;
  int exit_status = 0;

  // The pointer as last seen over the window, for moving it from the page.
  GdkDevice* device = nullptr;
  double x = 0, y = 0;
  guint32 time = GDK_CURRENT_TIME;

  AllowList allowed;
  ThumbnailCache thumbnails;
  // The workers that find, read and decode local files, and the requests
  // they have not answered yet.
  GThreadPool* file_pool = nullptr;
  std::atomic<int> file_jobs = 0;
  Running running;
  System system;
  Tasks tasks;
};

// Says why on standard error and ends the process with status 101.
[[noreturn]] void could_not_start(std::string_view reason);

// Runs `fn` on the window's thread: at once when called there, else soon.
void on_main(std::function<void()> fn);

}  // namespace qm::app
