// Small hostile images for the thumbnail tests, written byte by byte: each
// costs its decoder far more than its size suggests, or is not what its name
// says.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::test_images {

inline std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A JPEG marker segment: the marker, its length, its body.
inline std::string segment(unsigned char marker, const std::string& body) {
  return std::string{'\xff', static_cast<char>(marker)} + be16(static_cast<std::uint32_t>(body.size() + 2)) + body;
}

// Entropy-coded bits, with a zero stuffed after every 0xFF byte.
struct Bits {
  std::string out;
  unsigned acc = 0;
  int count = 0;
  void put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = acc << 1 | ((value >> i) & 1u);
      if (++count == 8) {
        out.push_back(static_cast<char>(acc));
        if (acc == 0xFF) out.push_back('\0');
        acc = 0;
        count = 0;
      }
    }
  }
  std::string done() {
    while (count != 0) put(1, 1);
    return out;
  }
};

// A progressive JPEG of `components` components at full resolution: tables
// in which a DC difference of 0 is the code "0" and an end-of-band run of
// 2^n (+ n more bits) is the 4-bit code n; then a DC scan of all blocks
// (cut to its first bytes unless `whole`), `ac_scans` AC scans of the first
// component that end every block at once, and the end marker.
inline std::string progressive_jpeg(std::uint32_t width, std::uint32_t height, int components, bool whole,
                                    int ac_scans) {
  std::string out = "\xff\xd8";
  out += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  std::string frame = std::string(1, '\x08') + be16(height) + be16(width) + static_cast<char>(components);
  for (int c = 0; c < components; ++c) frame += std::string{static_cast<char>(c + 1), '\x11', '\0'};
  out += segment(0xC2, frame);
  std::string dc = std::string(1, '\x00') + '\x01' + std::string(15, '\0') + '\x00';
  out += segment(0xC4, dc);
  std::string ac = std::string(1, '\x10') + std::string(3, '\0') + '\x0f' + std::string(12, '\0');
  for (int n = 0; n < 15; ++n) ac.push_back(static_cast<char>(n << 4));
  out += segment(0xC4, ac);

  std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
  std::string scan = std::string(1, static_cast<char>(components));
  for (int c = 0; c < components; ++c) scan += std::string{static_cast<char>(c + 1), '\0'};
  out += segment(0xDA, scan + std::string{'\0', '\0', '\0'});
  if (whole) {
    Bits bits;
    for (std::uint64_t b = 0; b < blocks * static_cast<std::uint64_t>(components); ++b) bits.put(0, 1);
    out += bits.done();
  } else {
    out += std::string(16, '\0');
  }
  for (int s = 0; s < ac_scans; ++s) {
    out += segment(0xDA, std::string{'\x01', '\x01', '\x00', '\x01', '\x3f', '\x00'});
    Bits bits;
    for (std::uint64_t left = blocks; left > 0;) {
      auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 32767));
      int n = std::bit_width(run) - 1;
      bits.put(static_cast<std::uint32_t>(n), 4);
      if (n > 0) bits.put(run - (1u << n), n);
      left -= run;
    }
    out += bits.done();
  }
  return out + "\xff\xd9";
}

// `heif` with every picture size its properties declare ('ispe') replaced.
inline std::string with_heif_size(std::string heif, std::uint32_t width, std::uint32_t height) {
  for (std::size_t at = heif.find("ispe"); at != std::string::npos; at = heif.find("ispe", at + 4))
    if (at + 16 <= heif.size()) heif.replace(at + 8, 8, be32(width) + be32(height));
  return heif;
}

inline const std::string xpm =
    "/* XPM */\nstatic char *x[] = {\n\"2 2 1 1\",\n\"a c #ff0000\",\n\"aa\",\n\"aa\"};\n";

inline const std::string svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20000\" height=\"20000\">"
    "<rect width=\"100%\" height=\"100%\" fill=\"red\"/></svg>\n";

}  // namespace qm::test_images
