// The pieces of our JSON writer shared by every module that prints JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::json {

// `s` as a JSON string, quotes included: '"' and '\' escaped, \b \t \n \f \r,
// other control characters as \u00XX, everything else (UTF-8, "/") as is.
void put_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Shortest decimal that reads back; ".0" on whole values; exponent form
// (lower-case e, no plus sign) at 1e16 and above or below 1e-5; "null" for
// NaN and infinities.
void put_float(std::string& out, double v);

void put_uint(std::string& out, std::uint64_t v);

}  // namespace qm::json
