#include "scan/whole_scan.h"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "base/limits.h"
#include "ndb/body_match.h"

namespace brackwen {
namespace {

// A file up to this size is read into the worker's reused buffer, which grows in powers of two
// from kMinReusedBytes; a larger one gets a buffer of its own.
constexpr size_t kMaxReusedBytes = 2 * 1024 * 1024;
constexpr size_t kMinReusedBytes = 64 * 1024;

using BodyMatch = Result<std::vector<std::string>>;

// The body matches of a buffer: those computed beside the digests, or else computed when asked.
class BufferBodyMatches final : public BodyMatches {
 public:
  BufferBodyMatches(const ScanEngines& engines, std::span<const std::byte> bytes,
                    const std::atomic<bool>* cancel, std::optional<BodyMatch> ready)
      : engines_(engines), bytes_(bytes), cancel_(cancel), ready_(std::move(ready)) {}

  BodyMatch take() override {
    if (ready_) return std::move(*ready_);
    return match_body_signatures(engines_.clamav->body, bytes_, cancel_);
  }

 private:
  const ScanEngines& engines_;
  std::span<const std::byte> bytes_;
  const std::atomic<bool>* cancel_;
  std::optional<BodyMatch> ready_;
};

// The digests of `bytes` and, for a large buffer with a database, the matches of its body
// signatures, both computed side by side on the pool; the matches are then wasted only for an
// allow-listed file. Isolated, so that a waiting thread never takes up another file's scan,
// which could wait for the large-file lock.
std::pair<FileDigests, std::optional<BodyMatch>> digests_and_body(const ScanEngines& engines,
                                                                  std::span<const std::byte> bytes,
                                                                  const std::atomic<bool>* cancel) {
  if (!engines.clamav || bytes.size() <= kLargeFileBytes)
    return {digest_buffer(bytes), std::nullopt};
  FileDigests digests;
  std::optional<BodyMatch> body;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke(
        [&] { digests = digest_buffer(bytes); },
        [&] { body.emplace(match_body_signatures(engines.clamav->body, bytes, cancel)); });
  });
  return {digests, std::move(body)};
}

// The buffer a file of `size` bytes is read into: `reused` (grown when too small) for a small
// file, or a buffer of its own kept in `own`.
Result<std::span<std::byte>> buffer_for(size_t size, PageBuffer& reused, PageBuffer& own) {
  if (size <= kMaxReusedBytes) {
    if (reused.bytes().size() < size) {
      auto grown = PageBuffer::allocate(std::max(std::bit_ceil(size), kMinReusedBytes));
      if (!grown) return fail(grown.error());
      reused = std::move(*grown);
    }
    return reused.bytes().first(size);
  }
  auto allocated = PageBuffer::allocate(size);
  if (!allocated) return fail(allocated.error());
  own = std::move(*allocated);
  return own.bytes();
}

}  // namespace

Result<FileBytes> read_whole(const FileReader& reader, PageBuffer& reused) {
  FileBytes bytes;
  auto into = buffer_for(static_cast<size_t>(reader.status().size), reused, bytes.own);
  if (!into) return fail(into.error());
  auto got = reader.read_full_at(0, *into);
  if (!got) return fail(got.error());
  bytes.view = into->first(*got);
  return bytes;
}

ScanOutcome scan_in_memory(const ScanEngines& engines, std::span<const std::byte> bytes,
                           YaraScanner* yara, const std::atomic<bool>* cancel) {
  auto [digests, ready] = digests_and_body(engines, bytes, cancel);
  SpanByteSource source(bytes);
  BufferBodyMatches body(engines, bytes, cancel, std::move(ready));
  StepInput file{.bytes = source, .digests = digests, .body = body, .yara = yara};
  return run_engine_steps(engines, file);
}

}  // namespace brackwen
