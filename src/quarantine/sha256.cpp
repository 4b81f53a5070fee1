#include "quarantine/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "scan/file_digests.h"

namespace brackwen {
namespace {

// Fetched once: an implicit fetch on every initialisation costs more than hashing 32 bytes.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (method == nullptr) throw std::bad_alloc();
  return method;
}

}  // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

// With a valid context and the built-in method these calls cannot fail.
void Sha256::start() { EVP_DigestInit_ex2(context_.get(), sha256_method(), nullptr); }

void Sha256::feed(std::string_view piece) {
  EVP_DigestUpdate(context_.get(), piece.data(), piece.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest result{};
  EVP_DigestFinal_ex(context_.get(), result.data(), nullptr);
  return result;
}

Sha256Digest Sha256::digest(std::string_view bytes) {
  start();
  feed(bytes);
  return finish();
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(Sha256().digest(bytes)); }

std::string sha256_hex(const Sha256Digest& digest) { return to_hex(digest); }

}  // namespace brackwen
