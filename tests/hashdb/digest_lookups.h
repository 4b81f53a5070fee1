// Look-ups in the digest-set tests: digests written in hexadecimal, and the names a look-up finds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hashdb/digest_set.h"

namespace brackwen::testing {

inline constexpr std::string_view kMd5 = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kSha256 =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The N bytes that 2 * N hexadecimal digits spell.
template <std::size_t N>
std::array<uint8_t, N> digest_from_hex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16);
  return out;
}

// The names of the entries the MD5 look-up of `hex` with `size` finds, in table order.
inline std::vector<std::string> md5_names(const DigestSet& set, std::string_view hex,
                                          uint64_t size) {
  std::vector<DigestHit> hits;
  const auto digest = digest_from_hex<16>(hex);
  set.lookup_md5(digest, size, hits);
  std::vector<std::string> names;
  for (const auto& hit : hits) names.emplace_back(hit.name);
  return names;
}

}  // namespace brackwen::testing
