// The MD5, SHA-1 and SHA-256 digests of one buffer, computed in one pass over memory, or of
// bytes fed piece by piece (DigestStream).
//
// digest_buffer keeps one stream per thread and reuses it, so hashing many small files costs no
// allocation; it may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/digest.h"

namespace brackwen {

struct FileDigests {
  std::array<uint8_t, 32> sha256{};
  std::array<uint8_t, 16> md5{};
  uint64_t size = 0;  // the buffer's length in bytes
  std::array<uint8_t, 20> sha1{};

  bool operator==(const FileDigests&) const = default;
};

// The three digests of bytes that arrive in pieces. feed() gives a piece to all three; feed_one()
// gives it to one, so that the three can take the same piece on three threads at once (each
// kind then from one thread at a time). Every kind must be fed the same bytes in the same order.
// Movable, not copyable; one stream per file at a time.
class DigestStream {
 public:
  // Throws std::bad_alloc when OpenSSL cannot allocate the contexts.
  DigestStream();

  // Starts over with no bytes fed.
  void restart();
  // Feeds `piece` in pieces of at most 1 MiB to MD5, SHA-1 and SHA-256 in turn.
  void feed(std::span<const std::byte> piece);
  void feed_one(DigestKind kind, std::span<const std::byte> piece);
  // The digests of everything fed since the start; `size` is the number of bytes fed. The
  // stream must be restarted before it is fed again.
  FileDigests finish();

 private:
  MessageDigest& of(DigestKind kind);

  MessageDigest md5_{DigestKind::kMd5};
  MessageDigest sha1_{DigestKind::kSha1};
  MessageDigest sha256_{DigestKind::kSha256};
  uint64_t fed_ = 0;  // bytes given to MD5
};

// The three digests of `bytes`, fed in pieces of at most 1 MiB to MD5, SHA-1 and SHA-256 in
// turn so that each piece is read from memory while it is still in the cache.
FileDigests digest_buffer(std::span<const std::byte> bytes);

}  // namespace brackwen
