// The MD5 of bytes as lower-case hex digits, for fixtures that write MD5 hash signatures. (The
// SHA-256 form is base's sha256_hex.)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/hex.h"

namespace brackwen::testing {

inline std::string md5_hex(std::string_view bytes) {
  MessageDigest md5(DigestKind::kMd5);
  std::array<uint8_t, digest_bytes(DigestKind::kMd5)> digest;
  md5.start();
  md5.feed(bytes);
  md5.finish(digest);
  return to_hex(digest);
}

}  // namespace brackwen::testing
