#include "system.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glob.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "qm/path.h"

namespace qm::app {

namespace {

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "The system gave no reason.";
  if (error) g_error_free(error);
  return text;
}

// One ShowItems call on its way; owned by the callbacks until `done` runs.
struct Reveal {
  std::string path;
  std::string uri;
  std::function<void(Result<void>)> done;
};

void finish(std::unique_ptr<Reveal> call, GError* error) {
  Result<void> result;
  if (error != nullptr) {
    g_error_free(error);
    // Without a file manager on the bus, its folder is the nearest thing.
    result = open_default(path::parent(call->path).value_or("/"));
  }
  call->done(std::move(result));
}

void on_shown(GObject* bus, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Reveal> call(static_cast<Reveal*>(data));
  GError* error = nullptr;
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error)) g_variant_unref(reply);
  finish(std::move(call), error);
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Reveal> call(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &error);
  if (bus == nullptr) return finish(std::move(call), error);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", call->uri.c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_shown, call.release());
  g_object_unref(bus);
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

// Asks the desktop portal (OpenURI.OpenFile) to open the file behind `fd`:
// the descriptor itself is handed on, so what opens is the file checked.
// None when there is no portal to ask.
std::optional<Result<void>> open_through_portal(int fd) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  int handle = g_unix_fd_list_append(fds, fd, &error);
  GVariant* reply = nullptr;
  if (handle >= 0) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
        "OpenFile", g_variant_new("(sha{sv})", "", handle, &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        -1, fds, nullptr, nullptr, &error);
  }
  g_object_unref(fds);
  g_object_unref(bus);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return Result<void>();
  }
  bool no_portal = false;
  for (GDBusError code : {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_UNKNOWN_METHOD,
                          G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_UNKNOWN_OBJECT})
    no_portal = no_portal || g_error_matches(error, G_DBUS_ERROR, code);
  if (no_portal) {
    g_error_free(error);
    return std::nullopt;
  }
  return Result<void>(fail(take_message(error)));
}

}  // namespace

Result<void> open_file(int fd, const std::string& path) {
  if (std::optional<Result<void>> asked = open_through_portal(fd)) return *asked;
  // Without a portal the file is opened again by its path: something put in
  // its place between the check and that open would be opened instead.
  return open_default(path);
}

Result<void> open_default(const std::string& target) {
  if (target.find('\0') != std::string::npos) return fail(g_strerror(EINVAL));
  std::string uri = target.starts_with("/") ? file_uri(target) : target;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_message(error));
  return {};
}

void reveal_in_file_manager(const std::string& path, std::function<void(Result<void>)> done) {
  if (path.find('\0') != std::string::npos) return done(fail(g_strerror(EINVAL)));
  auto call = std::make_unique<Reveal>(Reveal{path, file_uri(path), std::move(done)});
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call.release());
}

const char* const platform_name = "linux";

bool software_rendering() {
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::string_view(software) != "0") return true;
  // DRM render nodes, and the device of NVIDIA's own driver where it makes none.
  if (access("/dev/nvidia0", R_OK | W_OK) == 0) return false;
  glob_t nodes{};
  bool any = glob("/dev/dri/renderD*", GLOB_NOSORT, nullptr, &nodes) == 0;
  bool usable = false;
  for (std::size_t i = 0; any && i < nodes.gl_pathc; ++i)
    if (access(nodes.gl_pathv[i], R_OK | W_OK) == 0) usable = true;
  globfree(&nodes);
  return !usable;
}

System desktop_system() {
  System system = default_system();
  system.open = open_default;
  system.open_file = open_file;
  system.reveal = reveal_in_file_manager;
  return system;
}

}  // namespace qm::app
