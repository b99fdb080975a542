/*
 * Reports a failed start on standard error and ends the process, and posts functions to the
 * default GLib main context to run on the window's thread.
 */
#include "app.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qm::app {

void could_not_start(std::string_view reason) {
  std::fprintf(stderr, "Quillmoor could not start: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
  std::fflush(stderr);
  std::_Exit(101);
}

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

}  // namespace qm::app
