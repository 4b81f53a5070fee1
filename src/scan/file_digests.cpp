#include <openssl/evp.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "scan/file_digests.h"

namespace brackwen {
namespace {

constexpr size_t kDigestPieceBytes = 1024 * 1024;

// From this size on, the three digests run side by side on the pool. Only the large files,
// scanned one at a time, reach it, so the other workers are there to help.
constexpr size_t kParallelDigestBytes = 32 * 1024 * 1024;

// Each algorithm is fetched from the provider once for the whole process.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has these three
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// The digest contexts of one thread, reset and reused for every buffer.
struct DigestContexts {
  DigestContexts() : md5(EVP_MD_CTX_new()), sha1(EVP_MD_CTX_new()), sha256(EVP_MD_CTX_new()) {
    if (!md5 || !sha1 || !sha256) std::abort();
  }
  Context md5, sha1, sha256;
};

void start(EVP_MD_CTX* context, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(context, md, nullptr) != 1) std::abort();
}

void feed(EVP_MD_CTX* context, std::span<const std::byte> piece) {
  if (EVP_DigestUpdate(context, piece.data(), piece.size()) != 1) std::abort();
}

void finish(EVP_MD_CTX* context, std::span<uint8_t> out) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, out.data(), &length) != 1 || length != out.size()) std::abort();
}

}  // namespace

FileDigests digest_buffer(std::span<const std::byte> bytes) {
  static const EVP_MD* const kMd5 = fetched("MD5");
  static const EVP_MD* const kSha1 = fetched("SHA1");
  static const EVP_MD* const kSha256 = fetched("SHA256");
  FileDigests digests;
  digests.size = bytes.size();
  if (bytes.size() >= kParallelDigestBytes) {
    // Each digest alone over the buffer, in pieces, on a thread of its own. Isolated, so that a
    // thread waiting here never picks up another file's scan (which could wait for the
    // large-file lock this caller holds).
    auto one = [&](const EVP_MD* md, std::span<uint8_t> out) {
      thread_local DigestContexts contexts;
      start(contexts.md5.get(), md);
      for (size_t offset = 0; offset < bytes.size(); offset += kDigestPieceBytes) {
        feed(contexts.md5.get(),
             bytes.subspan(offset, std::min(kDigestPieceBytes, bytes.size() - offset)));
      }
      finish(contexts.md5.get(), out);
    };
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { one(kMd5, digests.md5); }, [&] { one(kSha1, digests.sha1); },
                           [&] { one(kSha256, digests.sha256); });
    });
    return digests;
  }
  thread_local DigestContexts contexts;
  start(contexts.md5.get(), kMd5);
  start(contexts.sha1.get(), kSha1);
  start(contexts.sha256.get(), kSha256);
  for (size_t offset = 0; offset < bytes.size(); offset += kDigestPieceBytes) {
    const auto piece = bytes.subspan(offset, std::min(kDigestPieceBytes, bytes.size() - offset));
    feed(contexts.md5.get(), piece);
    feed(contexts.sha1.get(), piece);
    feed(contexts.sha256.get(), piece);
  }
  finish(contexts.md5.get(), digests.md5);
  finish(contexts.sha1.get(), digests.sha1);
  finish(contexts.sha256.get(), digests.sha256);
  return digests;
}

std::string to_hex(std::span<const uint8_t> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace brackwen
