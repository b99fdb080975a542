/*
 * Tests the desktop helpers from system.h, which open a URL or path with its default handler and
 * reveal a file in a file manager. The first tests run with no session bus and no display, so each
 * call must fail quickly and give a message. Later tests talk to an org.freedesktop.FileManager1
 * object on a private GTestDBus bus, which records the URIs it is asked to show. A reveal answers
 * through a callback run from the GLib main loop, so each test turns g_main_context_iteration
 * until an answer arrives or 20 seconds pass. The last test checks that desktop_system fills every
 * hook of System.
 */
#include "system.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace qm;
using namespace qm::app;
using qm::test::ScopedEnv;
using qm::test::TempDir;

// No session bus and no display, as on a build machine: nothing may stall.
struct NoDesktop {
  // A bus address on a socket that does not exist makes bus connections fail instead of reaching a
  // real session bus.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmoor-test-bus"};
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST(System, OpeningWithoutAHandlerAnswersTheSystemsText) {
  NoDesktop none;
  // No handler here takes this settings URL. The call must still answer with an error that has
  // text.
  Result<void> r = open_default("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());

  // The explicit length keeps the embedded NUL, and this path must be refused with a message.
  Result<void> nul = open_default(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_FALSE(nul.error().empty());
}

TEST(System, RevealWithoutAFileManagerAnswersOnceThroughTheMainLoop) {
  NoDesktop none;
  TempDir dir;
  qm::test::write_file(dir / "report.html", "<html>");
  // Counts the callbacks, so the test can see the answer comes exactly once.
  int calls = 0;
  std::optional<Result<void>> answer;
  reveal_in_file_manager(dir / "report.html", [&](Result<void> r) {
    ++calls;
    answer = std::move(r);
  });
  // Turns the default context without blocking until the callback has run or 20 seconds pass.
  gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!answer && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(answer) << "no answer from the reveal";
  // No bus, and no application for a folder on a machine without a desktop.
  if (!*answer) {
    EXPECT_FALSE(answer->error().empty());
  }
  // Extra turns give a stray second callback the chance to run before the count is checked.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(calls, 1);
}

// A file manager on a private session bus that records what it was asked to show.
struct FileManager {
  // The fields are the private bus, the connection to it, the ids of the object registration and
  // of the name ownership, and owned, which is set once the name is acquired.
  GTestDBus* bus = nullptr;
  GDBusConnection* connection = nullptr;
  guint object = 0;
  guint name = 0;
  bool owned = false;
  std::vector<std::string> shown;
  // Starts as "(none)", so an empty startup id can be told from no call at all.
  std::string startup_id = "(none)";

  // "as" yields an iterator that must be freed, and "&s" borrows the string from parameters. Every
  // method gets an empty reply, so callers never wait for a timeout.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManager*>(data);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_loop(uris, "&s", &uri)) self->shown.push_back(uri);
      g_variant_iter_free(uris);
      self->startup_id = startup;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // g_test_dbus_up points the session bus address at the private bus, so the session connection
  // made next lands there.
  FileManager() {
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='URIs'/><arg type='s' name='StartupId'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The object is registered before the name is claimed, so anyone who sees the name also finds
    // ShowItems.
    name = g_bus_own_name_on_connection(
        connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FileManager*>(data)->owned = true; },
        nullptr, this, nullptr);
    gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!owned && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  }

  // Released in the reverse order of the constructor.
  ~FileManager() {
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(connection, object);
    g_object_unref(connection);
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }
};

TEST(System, RevealAsksTheFileManagerToShowTheFile) {
  // The display is unset but the bus is present, so the reveal must go over the bus.
  ScopedEnv display("DISPLAY", std::nullopt);
  FileManager manager;
  ASSERT_TRUE(manager.owned) << "the test bus did not start";
  TempDir dir;
  // The space and the 0xFF byte must arrive escaped, as %20 and %FF.
  std::string file = dir / "a b\xff.html";
  qm::test::write_file(file, "<html>");

  std::optional<Result<void>> answer;
  reveal_in_file_manager(file, [&](Result<void> r) { answer = std::move(r); });
  gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!answer && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(answer) << "no answer from the reveal";
  EXPECT_TRUE(*answer) << answer->error();
  EXPECT_EQ(manager.shown, std::vector<std::string>{"file://" + dir.path + "/a%20b%FF.html"});
  EXPECT_EQ(manager.startup_id, "");
}

// Each of the seven hooks must be set, so converting it to bool gives true.
TEST(System, TheDesktopSystemFillsOpenAndReveal) {
  System system = desktop_system();
  EXPECT_TRUE(system.open && system.reveal && system.app_data_dir && system.allow_file && system.pick_folders &&
              system.emit && system.exit);
}

}  // namespace
