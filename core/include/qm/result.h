// Results of operations that can fail with a sentence meant for the person.
#pragma once

#include <expected>
#include <string>

namespace qm {

// The error is one plain English sentence, passed on unchanged by every layer.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace qm
