// The SHA-256 of bytes as 64 lower-case hex digits, for fixtures that name files by digest.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace brackwen::testing {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace brackwen::testing
