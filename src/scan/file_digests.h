// The MD5, SHA-1 and SHA-256 digests of one buffer, computed in one pass over memory.
//
// digest_buffer keeps one set of digest contexts per thread and reuses it, so hashing many small
// files costs no allocation; it may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brackwen {

struct FileDigests {
  std::array<uint8_t, 32> sha256{};
  std::array<uint8_t, 16> md5{};
  uint64_t size = 0;  // the buffer's length in bytes
  std::array<uint8_t, 20> sha1{};

  bool operator==(const FileDigests&) const = default;
};

// The three digests of `bytes`, fed in pieces of at most 1 MiB to MD5, SHA-1 and SHA-256 in
// turn so that each piece is read from memory while it is still in the cache.
FileDigests digest_buffer(std::span<const std::byte> bytes);

// Lower-case hexadecimal digits of `digest`.
std::string to_hex(std::span<const uint8_t> digest);

}  // namespace brackwen
