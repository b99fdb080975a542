// Any text as a report.json: reading never crashes, and a report that reads
// renders in every form and reads back from its own JSON to the same JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "qm/report.h"
#include "qm/text.h"

// Reads the bytes as a report. When they read, it checks that both the normal and the compact JSON
// forms read back to the same normal JSON, and that every text form is valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qm::Result<qm::Report> report = qm::parse_report(input);
  // A refusal must carry a non-empty sentence that stays valid UTF-8 after for_terminal, and it
  // ends this input.
  if (!report) {
    QM_FUZZ_CHECK(!report.error().empty());
    QM_FUZZ_CHECK(qm::text::is_utf8(qm::text::for_terminal(report.error())));
    return 0;
  }

  // Any report that read must also write.
  qm::Result<std::string> json = report->to_json();
  QM_FUZZ_CHECK(json.has_value());
  QM_FUZZ_CHECK(qm::text::is_utf8(*json));
  // Reading its own output must succeed and write the same bytes again, so to_json is a fixed
  // point after one round.
  qm::Result<qm::Report> again = qm::parse_report(*json);
  QM_FUZZ_CHECK(again.has_value());
  qm::Result<std::string> json_again = again->to_json();
  QM_FUZZ_CHECK(json_again.has_value() && *json_again == *json);

  // The compact form is not compared byte for byte with the normal one; it only has to read back
  // to a report whose normal JSON matches.
  qm::Result<std::string> compact = report->to_compact_json();
  QM_FUZZ_CHECK(compact.has_value());
  qm::Result<qm::Report> from_compact = qm::parse_report(*compact);
  QM_FUZZ_CHECK(from_compact.has_value());
  qm::Result<std::string> json_from_compact = from_compact->to_json();
  QM_FUZZ_CHECK(json_from_compact.has_value() && *json_from_compact == *json);

  QM_FUZZ_CHECK(qm::text::is_utf8(report->to_markdown()));
  QM_FUZZ_CHECK(qm::text::is_utf8(report->to_html()));
  QM_FUZZ_CHECK(qm::text::is_utf8(qm::headline(*report)));
  QM_FUZZ_CHECK(qm::text::is_utf8(qm::kinds(*report)));
  auto found = qm::findings(*report);
  // findings must give between two and five sentences for any report that reads.
  QM_FUZZ_CHECK(found.size() >= 2 && found.size() <= 5);
  for (const std::string& f : found) QM_FUZZ_CHECK(qm::text::is_utf8(f));
  return 0;
}
