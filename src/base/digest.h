// Message digests (MD5, SHA-1, SHA-256, computed by OpenSSL): whole messages at once, or
// messages fed in pieces through a context that is reused message after message, so that
// digesting many small messages costs no allocation each.
//
// A MessageDigest or Sha256 owns one context: thread-compatible (one per thread, or one at a
// time). The free functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_st;      // OpenSSL's EVP_MD
struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace brackwen {

enum class DigestKind { kMd5, kSha1, kSha256 };

// The length in bytes of a digest of `kind`: 16, 20 or 32.
constexpr std::size_t digest_bytes(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5:
      return 16;
    case DigestKind::kSha1:
      return 20;
    case DigestKind::kSha256:
      return 32;
  }
  return 0;
}

// One digest of one kind at a time, fed in pieces: start() begins a message, feed() adds its
// next piece, finish() writes the digest of everything fed since start(). A failure inside
// OpenSSL, which a valid context of a built-in kind cannot meet, ends the process.
class MessageDigest {
 public:
  // The context starts with no message begun. Throws std::bad_alloc when OpenSSL cannot
  // allocate it.
  explicit MessageDigest(DigestKind kind);

  void start();
  void feed(std::span<const std::byte> piece);
  void feed(std::string_view piece);
  // REQUIRES: out.size() == digest_bytes(kind), and start() since the last finish().
  void finish(std::span<uint8_t> out);

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  const evp_md_st* method_;  // fetched once per process, never freed
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

using Sha256Digest = std::array<uint8_t, 32>;

// A MessageDigest of SHA-256 that gives its digests as values.
class Sha256 {
 public:
  // Throws std::bad_alloc when OpenSSL cannot allocate a context.
  Sha256() : digest_(DigestKind::kSha256) {}

  // The digest of the whole message `bytes`; a message being fed is dropped.
  Sha256Digest digest(std::string_view bytes);

  void start() { digest_.start(); }
  void feed(std::string_view piece) { digest_.feed(piece); }
  // The digest of everything fed since start().
  Sha256Digest finish();

 private:
  MessageDigest digest_;
};

// The SHA-256 digest of `bytes`.
Sha256Digest sha256(std::string_view bytes);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace brackwen
