/*
 * Computes MD5, SHA-1 and SHA-256 digests through OpenSSL, over a whole text or piece by piece. A
 * MessageDigest is made for one kind and then goes through start, feed calls and finish; Sha256
 * wraps that cycle, and sha256 and sha256_hex run it once. A digest step that fails ends the
 * process, so callers have no error to handle.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "base/hex.h"

namespace brackwen {
namespace {

// Each kind is fetched from the provider once for the whole process: an implicit fetch on
// every start costs more than digesting a small message.
const EVP_MD* fetch(const char* name) {
  EVP_MD* method = EVP_MD_fetch(nullptr, name, nullptr);
  if (method == nullptr) std::abort();  // the default provider always has these three
  return method;
}

const EVP_MD* method_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5: {
      // Fetched at the first use of this kind and kept until the process ends, since later
      // MessageDigest objects point to it.
      static const EVP_MD* const kMd5 = fetch("MD5");
      return kMd5;
    }
    case DigestKind::kSha1: {
      static const EVP_MD* const kSha1 = fetch("SHA1");
      return kSha1;
    }
    case DigestKind::kSha256: {
      static const EVP_MD* const kSha256 = fetch("SHA256");
      return kSha256;
    }
  }
  std::abort();
}

}  // namespace

void MessageDigest::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

MessageDigest::MessageDigest(DigestKind kind)
    : method_(method_of(kind)), context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

void MessageDigest::start() {
  // Also resets a used context, so one object can digest message after message.
  if (EVP_DigestInit_ex2(context_.get(), method_, nullptr) != 1) std::abort();
}

void MessageDigest::feed(std::span<const std::byte> piece) {
  if (EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1) std::abort();
}

void MessageDigest::feed(std::string_view piece) { feed(std::as_bytes(std::span(piece))); }

void MessageDigest::finish(std::span<uint8_t> out) {
  unsigned int length = 0;
  // Precondition: out has exactly the digest's size, 16 bytes for MD5, 20 for SHA-1 and 32 for
  // SHA-256.
  if (EVP_DigestFinal_ex(context_.get(), out.data(), &length) != 1 || length != out.size())
    std::abort();
}

Sha256Digest Sha256::digest(std::string_view bytes) {
  start();
  feed(bytes);
  return finish();
}

Sha256Digest Sha256::finish() {
  Sha256Digest result;
  digest_.finish(result);
  return result;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256().digest(bytes); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace brackwen
