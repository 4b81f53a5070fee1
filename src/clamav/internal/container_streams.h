// The byte streams a container is read through: the file through a large buffer, a gzip
// decompressor over it, and a tar reader handing out one member at a time.
//
// Each stream borrows the one below it, which must outlive it. Thread-compatible.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hashdb/byte_stream.h"
#include "platform/file_reader.h"

namespace brackwen::internal {

// A file read through a buffer of `buffer_bytes`, with a look at the next bytes.
class BufferedFileStream : public ByteStream {
 public:
  BufferedFileStream(FileReader file, std::size_t buffer_bytes);

  Result<std::size_t> read(std::span<std::byte> into) override;

  // The next bytes without consuming them: at most `count` (fewer at the end of the file).
  Result<std::span<const std::byte>> peek(std::size_t count);

 private:
  Status fill();

  FileReader file_;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A gzip stream decompressed while reading. Concatenated gzip members are read in turn. The
// end of the input before the end of a gzip member is an error ("truncated gzip stream"), as
// is damaged data (zlib's text); the trailer's checksum is checked at each member's end.
class GzipStream : public ByteStream {
 public:
  explicit GzipStream(ByteStream& input);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  Result<std::size_t> read(std::span<std::byte> into) override;

 private:
  Result<std::size_t> inflate_into(std::span<std::byte> into);

  ByteStream& input_;
  z_stream zlib_{};
  bool initialised_ = false;
  bool member_ended_ = false;
  bool input_ended_ = false;
  std::vector<std::byte> in_buffer_;
  std::optional<Error> failure_;  // once failed, every later read fails the same way
};

// Passes reads through and keeps the first error, for a reader that gives up quietly on one.
class ErrorKeepingStream : public ByteStream {
 public:
  explicit ErrorKeepingStream(ByteStream& input) : input_(input) {}
  Result<std::size_t> read(std::span<std::byte> into) override {
    auto got = input_.read(into);
    if (!got && !failure_) failure_ = got.error();
    return got;
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  ByteStream& input_;
  std::optional<Error> failure_;
};

// One member of a tar archive.
struct TarMember {
  std::string name;   // the member's path in the archive (ustar prefix, GNU or pax long names)
  uint64_t size = 0;  // the size the archive declares
};

// Reads a tar archive member by member: ustar, old GNU (long names) and pax (path and size
// records) headers. Only regular files are handed out; other members are passed over. Every
// header's checksum is checked. The archive ends at a zero block or where the stream ends at a
// member boundary (ClamAV writes no end blocks); a stream that ends in the middle of a header,
// a member or its padding, or after a long-name or pax header, is an error ("truncated tar
// archive").
class TarReader {
 public:
  explicit TarReader(ByteStream& input) : input_(input), member_(*this) {}

  // The next regular member, none at the end of the archive, or the archive's error. The
  // rest of the previous member is passed over first.
  Result<std::optional<TarMember>> next();

  // The bytes of the member that next() returned last; reading past its declared size gives
  // the end of the stream. Valid until the next call of next().
  ByteStream& member() { return member_; }

 private:
  class MemberStream : public ByteStream {
   public:
    explicit MemberStream(TarReader& reader) : reader_(reader) {}
    Result<std::size_t> read(std::span<std::byte> into) override;

   private:
    TarReader& reader_;
  };

  Status read_exact(std::span<std::byte> into);
  Status skip(uint64_t count);
  Result<std::string> read_text(uint64_t size);

  ByteStream& input_;
  MemberStream member_;
  uint64_t remaining_ = 0;  // bytes of the current member not yet read
  uint64_t padding_ = 0;    // zero bytes after it up to the next 512-byte block
  bool ended_ = false;
  // The first read error under any member: the archive fails with it even when the member's
  // reader gave up quietly, so no damaged container loads as a partial success.
  std::optional<Error> failure_;
};

}  // namespace brackwen::internal
