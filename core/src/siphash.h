// SipHash-2-4: a keyed 64-bit hash of short texts. Keyed with a secret random
// key, its values cannot be made to collide by choosing the texts (names and
// paths are anyone's to choose).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

using SipKey = std::array<std::uint64_t, 2>;

// A key from the system's random source.
SipKey random_sip_key();

std::uint64_t siphash(const SipKey& key, std::string_view bytes);

}  // namespace qm
