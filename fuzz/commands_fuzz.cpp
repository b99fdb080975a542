// The window's commands on any message: a first line with the command's name,
// then its arguments as JSON. Whatever arrives, a known command replies exactly
// once, with JSON or with a sentence, and an unknown one does not reply.
// Scans run on an empty folder and write into a folder of their own, so that a
// path in the input never makes the fuzzer walk the machine.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "commands.h"
#include "qm/text.h"

namespace {

struct Setup {
  std::string home;
  std::string empty;
  std::string data;
  qm::app::System system;
  qm::app::Running running;

  Setup() {
    char tmpl[] = "/tmp/qm-commands-fuzz-XXXXXX";
    home = mkdtemp(tmpl);
    empty = home + "/empty";
    data = home + "/data";
    mkdir(empty.c_str(), 0700);
    mkdir(data.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    unsetenv("QM_SMOKE");
    unsetenv("QM_SMOKE_REVEAL");
    system = qm::app::default_system();
    system.app_data_dir = [this]() -> qm::Result<std::string> { return data; };
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void check_reply(const qm::Result<std::string>& r) {
  if (r) {
    QM_FUZZ_CHECK(nlohmann::json::accept(*r));
  } else {
    QM_FUZZ_CHECK(!r.error().empty());
    QM_FUZZ_CHECK(qm::text::is_utf8(r.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  std::string_view name = input.substr(0, eol);
  nlohmann::json args = nlohmann::json::parse(input.substr(eol + 1), nullptr, false);
  if (args.is_discarded()) return 0;

  // Every path a scan is given becomes the empty folder; names and shapes stay.
  if (name == "start_scan" && args.is_object()) {
    auto sources = args.find("sources");
    if (sources != args.end() && sources->is_array())
      for (auto& item : *sources)
        if (item.is_object() && item.contains("path") && item["path"].is_string()) item["path"] = s.empty;
  }

  auto replies = std::make_shared<std::atomic<int>>(0);
  bool known = false;
  {
    qm::app::Tasks tasks;  // joins a started scan before the input ends
    known = qm::app::dispatch(s.running, s.system, tasks, name, args, [replies](qm::Result<std::string> r) {
      check_reply(r);
      replies->fetch_add(1);
    });
  }
  QM_FUZZ_CHECK(replies->load() == (known ? 1 : 0));
  return 0;
}
