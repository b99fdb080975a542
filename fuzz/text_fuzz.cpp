// The text helpers on any bytes: lossy text is valid UTF-8 and stable,
// terminal text holds no control character, trimming and lower-casing never
// break the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "check.h"
#include "qm/text.h"

namespace {

// Decodes with ICU's U8_NEXT. An ill-formed sequence yields a negative code point, which falls
// under 0x20 and so counts as a control character too.
bool has_control(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Covers C0 and C1 controls, DEL, and the line and paragraph separators U+2028 and U+2029.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace qm;

  // lossy must produce valid UTF-8 for any input bytes.
  std::string lossy = text::lossy(bytes);
  QM_FUZZ_CHECK(text::is_utf8(lossy));
  // Applying lossy to its own output changes nothing.
  QM_FUZZ_CHECK(text::lossy(lossy) == lossy);
  // The input is valid UTF-8 exactly when lossy leaves it unchanged.
  QM_FUZZ_CHECK(text::is_utf8(bytes) == (lossy == bytes));

  std::string shown = text::for_terminal(bytes);
  QM_FUZZ_CHECK(text::is_utf8(shown));
  QM_FUZZ_CHECK(!has_control(shown));
  // Passing the text through lossy first must not change the terminal form.
  QM_FUZZ_CHECK(text::for_terminal(lossy) == shown);

  // Trimming only removes bytes from the ends, so the result is found inside the input, and
  // trimming again changes nothing.
  std::string trimmed = text::trim_white(bytes);
  QM_FUZZ_CHECK(bytes.find(trimmed) != std::string_view::npos);
  QM_FUZZ_CHECK(text::trim_white(trimmed) == trimmed);

  // lower is only checked to stay valid UTF-8, while ascii_lower must keep the byte count.
  QM_FUZZ_CHECK(text::is_utf8(text::lower(bytes)));
  QM_FUZZ_CHECK(text::ascii_lower(bytes).size() == size);
  return 0;
}
