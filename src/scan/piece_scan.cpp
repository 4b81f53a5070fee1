#include "scan/piece_scan.h"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "ndb/body_match.h"
#include "platform/page_buffer.h"

namespace brackwen {
namespace {

// The scratch buffer of a file read in pieces holds at least this much, so that the many small
// reads (headers, windows) share one allocation.
constexpr uint64_t kMinScratchBytes = 64 * 1024;

// The bytes of a file read in pieces: the piece in memory now, and any other range read again
// through the descriptor into one reused scratch buffer. A range that cannot be read whole
// (the file shrank, an I/O error) answers none and marks the source failed.
class FilePieceSource final : public ByteSource {
 public:
  FilePieceSource(const FileReader& reader, uint64_t size) : reader_(reader), size_(size) {}

  uint64_t size() const override { return size_; }

  // The bytes from `offset` that are in memory now (none: only the scratch buffer).
  void show(std::span<const std::byte> piece, uint64_t offset) {
    piece_ = piece;
    piece_offset_ = offset;
  }

  std::optional<std::span<const std::byte>> read(uint64_t offset, uint64_t length) override {
    if (offset >= piece_offset_ && offset + length <= piece_offset_ + piece_.size())
      return piece_.subspan(offset - piece_offset_, length);
    if (failed_) return std::nullopt;
    if (scratch_.bytes().size() < length) {
      auto grown = PageBuffer::allocate(static_cast<size_t>(std::max(length, kMinScratchBytes)));
      if (!grown) {
        failed_ = true;
        return std::nullopt;
      }
      scratch_ = std::move(*grown);
    }
    const auto into = scratch_.bytes().first(static_cast<size_t>(length));
    auto got = reader_.read_full_at(offset, into);
    if (!got || *got != length) {
      failed_ = true;
      return std::nullopt;
    }
    return into;
  }

  bool failed() const { return failed_; }

 private:
  const FileReader& reader_;
  uint64_t size_;
  std::span<const std::byte> piece_;
  uint64_t piece_offset_ = 0;
  PageBuffer scratch_;
  bool failed_ = false;
};

// The body matches of a file read in pieces: the stream's answer, once every piece was fed.
// The stream is there whenever the engine set has a database, the only case the step asks.
class StreamBodyMatches final : public BodyMatches {
 public:
  explicit StreamBodyMatches(std::optional<BodyMatchStream>& stream) : stream_(stream) {}
  Result<std::vector<std::string>> take() override { return stream_->finish(); }

 private:
  std::optional<BodyMatchStream>& stream_;
};

// Reads `reader`'s file sequentially in pieces of `piece_bytes` into two reused buffers: while
// one piece goes to the three digests and the body signatures' literal pass side by side, the
// next is read into the other buffer. False when a piece could not be read or came short.
bool pass_in_pieces(FileReader& reader, uint64_t size, std::size_t piece_bytes,
                    DigestStream& digests, BodyMatchStream* body, FilePieceSource& source,
                    const std::function<void(uint64_t)>& after_piece) {
  const std::size_t carry = body != nullptr ? body->carried_bytes() : 0;
  std::array<PageBuffer, 2> buffers;
  for (PageBuffer& buffer : buffers) {
    auto allocated = PageBuffer::allocate(carry + piece_bytes);
    if (!allocated) return false;
    buffer = std::move(*allocated);
  }
  // Piece i's new bytes are read to buffers[i % 2] from `carry` on; the bytes it carries over
  // from the piece before lie right in front of them.
  auto new_bytes_of = [&](std::size_t slot, uint64_t offset) {
    return buffers[slot].bytes().subspan(
        carry, static_cast<std::size_t>(std::min<uint64_t>(piece_bytes, size - offset)));
  };
  auto first = reader.read_full(new_bytes_of(0, 0));
  if (!first || *first != new_bytes_of(0, 0).size()) return false;
  uint64_t offset = 0;
  std::size_t carried = 0;
  std::size_t slot = 0;
  bool read_failed = false;
  while (offset < size) {
    const std::size_t length = new_bytes_of(slot, offset).size();
    const auto piece = std::span<const std::byte>(buffers[slot].bytes())
                           .subspan(carry - carried, carried + length);
    const auto fresh = piece.subspan(carried);
    const uint64_t next_offset = offset + length;
    source.show(piece, offset - carried);
    auto read_next = [&] {
      if (next_offset == size) return;
      const auto into = new_bytes_of(1 - slot, next_offset);
      auto got = reader.read_full(into);
      read_failed = !got || *got != into.size();
    };
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { digests.feed_one(DigestKind::kMd5, fresh); },
                           [&] { digests.feed_one(DigestKind::kSha1, fresh); },
                           [&] { digests.feed_one(DigestKind::kSha256, fresh); },
                           [&] {
                             if (body != nullptr) body->feed(piece, offset - carried, carried);
                           },
                           read_next);
    });
    if (read_failed) return false;
    if (after_piece) after_piece(next_offset);
    const std::size_t next_carried = std::min(carry, piece.size());
    std::ranges::copy(piece.last(next_carried),
                      buffers[1 - slot].bytes().begin() + (carry - next_carried));
    offset = next_offset;
    carried = next_carried;
    slot = 1 - slot;
  }
  source.show({}, 0);
  return true;
}

}  // namespace

std::optional<ScanOutcome> scan_in_pieces(const ScanEngines& engines, FileReader& reader,
                                          std::size_t piece_bytes, const std::atomic<bool>* cancel,
                                          const std::function<void(uint64_t)>& after_piece) {
  const uint64_t size = reader.status().size;
  FilePieceSource source(reader, size);
  DigestStream digests;
  std::optional<BodyMatchStream> stream;
  if (engines.clamav) stream.emplace(engines.clamav->body, source, cancel);
  if (!pass_in_pieces(reader, size, piece_bytes, digests, stream ? &*stream : nullptr, source,
                      after_piece))
    return std::nullopt;
  const FileDigests digested = digests.finish();
  StreamBodyMatches body(stream);
  StepInput file{.bytes = source, .digests = digested, .body = body};
  ScanOutcome outcome = run_engine_steps(engines, file);
  auto changed = reader.changed_since_open();
  if (source.failed() || !changed || *changed) return std::nullopt;
  return outcome;
}

}  // namespace brackwen
