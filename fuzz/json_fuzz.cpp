// The JSON writer's pieces on any bytes: a string always comes out as valid
// UTF-8 JSON that reads back as the lossy text of the bytes, and a float reads
// back as the same double (or is null when it has no JSON form).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "qm/json.h"
#include "qm/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string quoted = qm::json::quote(bytes);
  QM_FUZZ_CHECK(qm::text::is_utf8(quoted));
  nlohmann::json read = nlohmann::json::parse(quoted, nullptr, false);
  QM_FUZZ_CHECK(read.is_string());
  QM_FUZZ_CHECK(read.get<std::string>() == qm::text::lossy(bytes));

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    std::string text;
    qm::json::put_float(text, v);
    if (!std::isfinite(v)) {
      QM_FUZZ_CHECK(text == "null");
    } else {
      QM_FUZZ_CHECK(text.find_first_of(".e") != std::string::npos);
      QM_FUZZ_CHECK(text.find('+') == std::string::npos && text.find('E') == std::string::npos);
      nlohmann::json number = nlohmann::json::parse(text, nullptr, false);
      QM_FUZZ_CHECK(number.is_number_float());
      double back = number.get<double>();
      QM_FUZZ_CHECK(std::memcmp(&back, &v, sizeof v) == 0);
    }
  }
  return 0;
}
