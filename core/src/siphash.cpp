// SipHash-2-4 as its authors give it (Aumasson and Bernstein, 2012).
#include "siphash.h"

#include <sys/random.h>

#include <bit>
#include <cstring>
#include <random>

namespace qm {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  // One round of adds, rotations and xors that mixes the four words into one another.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  // The message word is xored into v3 before two rounds and into v0 after them.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads n bytes, at most 8, with the first byte lowest. A shorter read leaves the high bytes zero.
std::uint64_t little_endian(const char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return m;
}

}  // namespace

SipKey random_sip_key() {
  SipKey key{};
  // Only a read that fills the whole key is used.
  if (::getrandom(key.data(), sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  std::random_device device;  // getrandom cannot fail on a kernel this old or new; just in case
  // Each 64-bit word is built from two 32-bit draws.
  for (auto& k : key) k = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return key;
}

std::uint64_t siphash(const SipKey& key, std::string_view bytes) {
  State s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
          key[1] ^ 0x7465646279746573ull};
  // The length is rounded down to whole 8-byte words. For example, 13 bytes give 8 here and leave
  // a tail of 5.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian(bytes.data() + i, 8));
  // The last word holds the tail bytes plus the length's low 8 bits in its top byte. For 13 bytes,
  // that top byte is 13.
  s.absorb(little_endian(bytes.data() + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56));
  s.v2 ^= 0xff;
  // Four finishing rounds follow the final xor, and the result folds all four words together.
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qm
