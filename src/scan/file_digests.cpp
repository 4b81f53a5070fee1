#include "scan/file_digests.h"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>

namespace brackwen {
namespace {

constexpr size_t kDigestPieceBytes = 1024 * 1024;

// From this size on, the three digests run side by side on the pool. Only the large files,
// scanned one at a time, reach it, so the other workers are there to help.
constexpr size_t kParallelDigestBytes = 32 * 1024 * 1024;

}  // namespace

DigestStream::DigestStream() { restart(); }

MessageDigest& DigestStream::of(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5:
      return md5_;
    case DigestKind::kSha1:
      return sha1_;
    case DigestKind::kSha256:
      return sha256_;
  }
  std::abort();
}

void DigestStream::restart() {
  md5_.start();
  sha1_.start();
  sha256_.start();
  fed_ = 0;
}

void DigestStream::feed(std::span<const std::byte> piece) {
  for (size_t offset = 0; offset < piece.size(); offset += kDigestPieceBytes) {
    const auto part = piece.subspan(offset, std::min(kDigestPieceBytes, piece.size() - offset));
    md5_.feed(part);
    sha1_.feed(part);
    sha256_.feed(part);
  }
  fed_ += piece.size();
}

void DigestStream::feed_one(DigestKind kind, std::span<const std::byte> piece) {
  MessageDigest& digest = of(kind);
  for (size_t offset = 0; offset < piece.size(); offset += kDigestPieceBytes)
    digest.feed(piece.subspan(offset, std::min(kDigestPieceBytes, piece.size() - offset)));
  if (kind == DigestKind::kMd5) fed_ += piece.size();
}

FileDigests DigestStream::finish() {
  FileDigests digests;
  digests.size = fed_;
  md5_.finish(digests.md5);
  sha1_.finish(digests.sha1);
  sha256_.finish(digests.sha256);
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

}  // namespace brackwen
