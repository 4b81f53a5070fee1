// The SHA-256 or MD5 of bytes as lower-case hex digits, for fixtures that name files by digest
// or write hash signatures.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace brackwen::testing {

inline std::string digest_hex(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, kind, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

inline std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }

inline std::string md5_hex(std::string_view bytes) { return digest_hex(bytes, EVP_md5()); }

}  // namespace brackwen::testing
