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

Sha256Digest Sha256::digest(std::string_view bytes) {
  EVP_MD_CTX* context = context_.get();
  Sha256Digest result{};
  // With a valid context and the built-in method these calls cannot fail.
  EVP_DigestInit_ex2(context, sha256_method(), nullptr);
  EVP_DigestUpdate(context, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context, result.data(), nullptr);
  return result;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(Sha256().digest(bytes)); }

}  // namespace brackwen
