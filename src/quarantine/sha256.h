// SHA-256 digests (OpenSSL EVP) as the vault uses them: whole buffers, many small ones in a row
// for the scrambler's key stream, and files fed piece by piece.
//
// A Sha256 owns one digest context and reuses it for every message; it is thread-compatible (one
// per thread). sha256_hex is thread-safe.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace brackwen {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  // Throws std::bad_alloc when OpenSSL cannot allocate a context.
  Sha256();

  // The digest of the whole message `bytes`.
  Sha256Digest digest(std::string_view bytes);

  // A message fed in pieces: start() begins it, feed() adds the next piece, and finish() gives
  // the digest of everything fed since start(). digest() in between starts over.
  void start();
  void feed(std::string_view piece);
  Sha256Digest finish();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// `digest` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace brackwen
