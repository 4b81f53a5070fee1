#include "scan/file_digests.h"

#include <openssl/evp.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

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

void start(EVP_MD_CTX* context, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(context, md, nullptr) != 1) std::abort();
}

void feed_context(EVP_MD_CTX* context, std::span<const std::byte> piece) {
  if (EVP_DigestUpdate(context, piece.data(), piece.size()) != 1) std::abort();
}

void finish_context(EVP_MD_CTX* context, std::span<uint8_t> out) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, out.data(), &length) != 1 || length != out.size()) std::abort();
}

}  // namespace

struct DigestStream::Contexts {
  Contexts() : md5(EVP_MD_CTX_new()), sha1(EVP_MD_CTX_new()), sha256(EVP_MD_CTX_new()) {
    if (!md5 || !sha1 || !sha256) std::abort();
  }
  EVP_MD_CTX* of(DigestKind kind) const {
    switch (kind) {
      case DigestKind::kMd5:
        return md5.get();
      case DigestKind::kSha1:
        return sha1.get();
      case DigestKind::kSha256:
        return sha256.get();
    }
    std::abort();
  }
  Context md5, sha1, sha256;
};

DigestStream::DigestStream() : contexts_(std::make_unique<Contexts>()) { restart(); }
DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::restart() {
  static const EVP_MD* const kMd5 = fetched("MD5");
  static const EVP_MD* const kSha1 = fetched("SHA1");
  static const EVP_MD* const kSha256 = fetched("SHA256");
  start(contexts_->md5.get(), kMd5);
  start(contexts_->sha1.get(), kSha1);
  start(contexts_->sha256.get(), kSha256);
  fed_ = 0;
}

void DigestStream::feed(std::span<const std::byte> piece) {
  for (size_t offset = 0; offset < piece.size(); offset += kDigestPieceBytes) {
    const auto part = piece.subspan(offset, std::min(kDigestPieceBytes, piece.size() - offset));
    feed_context(contexts_->md5.get(), part);
    feed_context(contexts_->sha1.get(), part);
    feed_context(contexts_->sha256.get(), part);
  }
  fed_ += piece.size();
}

void DigestStream::feed_one(DigestKind kind, std::span<const std::byte> piece) {
  EVP_MD_CTX* context = contexts_->of(kind);
  for (size_t offset = 0; offset < piece.size(); offset += kDigestPieceBytes)
    feed_context(context,
                 piece.subspan(offset, std::min(kDigestPieceBytes, piece.size() - offset)));
  if (kind == DigestKind::kMd5) fed_ += piece.size();
}

FileDigests DigestStream::finish() {
  FileDigests digests;
  digests.size = fed_;
  finish_context(contexts_->md5.get(), digests.md5);
  finish_context(contexts_->sha1.get(), digests.sha1);
  finish_context(contexts_->sha256.get(), digests.sha256);
  return digests;
}

FileDigests digest_buffer(std::span<const std::byte> bytes) {
  if (bytes.size() >= kParallelDigestBytes) {
    // Each digest alone over the buffer on a thread of its own. Isolated, so that a thread
    // waiting here never picks up another file's scan (which could wait for the large-file lock
    // this caller holds).
    DigestStream stream;
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { stream.feed_one(DigestKind::kMd5, bytes); },
                           [&] { stream.feed_one(DigestKind::kSha1, bytes); },
                           [&] { stream.feed_one(DigestKind::kSha256, bytes); });
    });
    return stream.finish();
  }
  thread_local DigestStream stream;
  stream.restart();
  stream.feed(bytes);
  return stream.finish();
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
