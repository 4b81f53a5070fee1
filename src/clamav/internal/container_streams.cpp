/*
 * Turns a container file into plain bytes in layers, each pulling from the one below through
 * read(): buffered file access, gzip inflation and a walk over tar headers. A read may hand back
 * fewer bytes than asked for, and 0 means the end, so code that needs an exact amount loops. The
 * tar side alternates between next(), which parses headers up to a regular file, and the member
 * stream, which serves that file's data. Both share the input position and the count of bytes
 * left, so calling next() ends the previous member.
 */
#include "clamav/internal/container_streams.h"

#include <algorithm>
#include <cstring>

#include "base/decimal.h"

namespace brackwen::internal {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kGzipInputBytes = 64 * 1024;

// Stops at the first NUL or at the field's full width, since a tar field that fills its width
// carries no NUL. The view points into the header block and must not outlive it.
std::string_view field(const std::byte* header, std::size_t offset, std::size_t length) {
  const auto* text = reinterpret_cast<const char*>(header + offset);
  return std::string_view(text, strnlen(text, length));
}

// A numeric header field: octal digits (leading spaces, NUL or space terminated), or the GNU
// base-256 form with the high bit of the first byte set.
std::optional<uint64_t> numeric_field(const std::byte* header, std::size_t offset,
                                      std::size_t length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(header + offset);
  if (bytes[0] & 0x80) {
    if (bytes[0] != 0x80) return std::nullopt;  // negative or beyond 64 bits
    uint64_t value = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // The top byte must be clear before the shift by 8, or its bits would be lost and a huge
      // number would come out small.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && bytes[i] == ' ') ++i;
  uint64_t value = 0;
  bool any = false;
  for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
    // The same guard for the three bits each octal digit adds. The digits 00000001750 give 512 +
    // 7*64 + 5*8 = 1000.
    if (value >> 61) return std::nullopt;
    value = value * 8 + (bytes[i] - '0');
    any = true;
  }
  for (; i < length; ++i) {
    if (bytes[i] != ' ' && bytes[i] != 0) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return value;
}

// The sum runs over the whole header block with the checksum field itself counted as eight spaces.
// Some old tar programs added the bytes as signed chars, so that sum is accepted too; the two
// differ only when a byte is 0x80 or above.
bool checksum_matches(const std::byte* header) {
  const auto stored = numeric_field(header, 148, 8);
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const auto byte = static_cast<uint8_t>(header[i]);
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : byte;
    signed_sum += in_field ? ' ' : static_cast<int8_t>(byte);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

bool all_zero(const std::byte* block) {
  return std::all_of(block, block + kBlock, [](std::byte b) { return b == std::byte{0}; });
}

// The path and size records of a pax extended header ("<length> <key>=<value>\n" each).
void read_pax_records(std::string_view text, std::optional<std::string>& path,
                      std::optional<uint64_t>& size) {
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return;
    const auto length = parse_decimal_u64(text.substr(0, space));
    // The length counts its own digits, the space and the newline: in "12 path=a/b\n" the space is
    // at 2 and the record is the 9 bytes after it. A length of 0 would underflow the subtraction
    // below and never advance the loop. A bad length ends the parsing but keeps what earlier
    // records set.
    if (!length || *length <= space + 1 || *length > text.size()) return;
    std::string_view record = text.substr(space + 1, *length - space - 1);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const std::size_t equals = record.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = record.substr(0, equals);
      const std::string_view value = record.substr(equals + 1);
      if (key == "path") path = std::string(value);
      if (key == "size") size = parse_decimal_u64(value);
    }
    text.remove_prefix(*length);
  }
}

}  // namespace

BufferedFileStream::BufferedFileStream(FileReader file, std::size_t buffer_bytes)
    : file_(std::move(file)), buffer_(buffer_bytes) {}

// Unread bytes are those from begin_ up to end_. They move to the front first, so that the file
// read can use all the room behind them; this invalidates any span peek() returned.
Status BufferedFileStream::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = file_.read(std::span(buffer_).subspan(end_));
  if (!got) return fail(std::move(got.error()));
  end_ += *got;
  return {};
}

Result<std::size_t> BufferedFileStream::read(std::span<std::byte> into) {
  if (begin_ == end_) {
    // Nothing is buffered here, so a large request can go straight to the file without a copy and
    // without overtaking earlier bytes.
    if (into.size() >= buffer_.size()) return file_.read(into);
    if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

// Fills repeatedly because one file read may come up short. The result points into the buffer, so
// it can never exceed the buffer's size and holds only until the next read or peek.
Result<std::span<const std::byte>> BufferedFileStream::peek(std::size_t count) {
  while (end_ - begin_ < count) {
    const std::size_t before = end_ - begin_;
    if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
    if (end_ - begin_ == before) break;  // end of the file
  }
  return std::span<const std::byte>(buffer_.data() + begin_, std::min(count, end_ - begin_));
}

GzipStream::GzipStream(ByteStream& input) : input_(input), in_buffer_(kGzipInputBytes) {}

GzipStream::~GzipStream() {
  if (initialised_) inflateEnd(&zlib_);
}

Result<std::size_t> GzipStream::read(std::span<std::byte> into) {
  if (failure_) return fail(*failure_);
  auto got = inflate_into(into);
  if (!got) failure_ = got.error();
  return got;
}

Result<std::size_t> GzipStream::inflate_into(std::span<std::byte> into) {
  if (!initialised_) {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than the
    // zlib format.
    if (inflateInit2(&zlib_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start zlib");
    initialised_ = true;
  }
  // With no room for output, the loop below would never see progress and would not end.
  if (into.empty()) return 0;
  zlib_.next_out = reinterpret_cast<Bytef*>(into.data());
  zlib_.avail_out = static_cast<uInt>(std::min<std::size_t>(into.size(), 1u << 30));
  // A pass can consume input and yield nothing, as while a gzip header is parsed. The loop goes on
  // until at least one byte comes out, because returning 0 would read as the end of the stream.
  while (zlib_.avail_out == static_cast<uInt>(std::min<std::size_t>(into.size(), 1u << 30))) {
    if (zlib_.avail_in == 0 && !input_ended_) {
      auto got = input_.read(in_buffer_);
      if (!got) return fail(std::move(got.error()));
      zlib_.next_in = reinterpret_cast<Bytef*>(in_buffer_.data());
      zlib_.avail_in = static_cast<uInt>(*got);
      input_ended_ = *got == 0;
    }
    if (member_ended_) {
      // Another gzip member may follow the one that ended; anything else ends the stream.
      if (zlib_.avail_in == 0 && input_ended_) return 0;
      if (zlib_.avail_in == 0) continue;
      // 0x1F is the first byte of the gzip magic. Other trailing bytes, such as zero padding, end
      // the stream without an error, and member_ended_ stays set so that later reads return 0 as
      // well.
      if (zlib_.next_in[0] != 0x1F) return 0;
      inflateReset(&zlib_);
      member_ended_ = false;
    }
    // Reached only inside a member or before the first one, so a wholly empty input is also an
    // error.
    if (zlib_.avail_in == 0 && input_ended_) return fail("truncated gzip stream");
    const int rc = inflate(&zlib_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      continue;  // needs more input
    } else if (rc != Z_OK) {
      return fail("gzip: {}", zlib_.msg != nullptr ? zlib_.msg : "damaged data");
    }
  }
  return into.size() - zlib_.avail_out;
}

// Loops over short reads until the span is full; an end of input before that is recorded in
// failure_, which stops every later call.
Status TarReader::read_exact(std::span<std::byte> into) {
  if (failure_) return fail(*failure_);
  while (!into.empty()) {
    auto got = input_.read(into);
    if (!got) {
      failure_ = got.error();
      return fail(std::move(got.error()));
    }
    if (*got == 0) {
      failure_ = Error("truncated tar archive");
      return fail(*failure_);
    }
    into = into.subspan(*got);
  }
  return {};
}

Status TarReader::skip(uint64_t count) {
  std::byte scratch[16 * 1024];
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(count, sizeof scratch));
    if (auto read = read_exact(std::span(scratch, n)); !read) return read;
    count -= n;
  }
  return {};
}

Result<std::string> TarReader::read_text(uint64_t size) {
  constexpr uint64_t kMaxHeaderText = 1 << 20;  // long names and pax records stay small
  // Checked before the string is allocated, so a damaged size field cannot demand a huge buffer.
  if (size > kMaxHeaderText) return fail("damaged tar header");
  std::string text(static_cast<std::size_t>(size), '\0');
  if (auto read = read_exact(std::as_writable_bytes(std::span(text))); !read) {
    return fail(std::move(read.error()));
  }
  // The outer modulo turns a full block of padding into none: size 100 skips 412 bytes, size 512
  // skips 0.
  if (auto skipped = skip((kBlock - size % kBlock) % kBlock); !skipped) {
    return fail(std::move(skipped.error()));
  }
  return text;
}

Result<std::optional<TarMember>> TarReader::next() {
  if (failure_) return fail(*failure_);
  if (ended_) return std::nullopt;
  // The caller may have left the member partly read. After 600 bytes of a 1000-byte member, 400
  // data bytes and 24 of padding are passed over to reach the next header.
  if (auto skipped = skip(remaining_ + padding_); !skipped) return fail(std::move(skipped.error()));
  remaining_ = padding_ = 0;
  std::optional<std::string> long_name;
  std::optional<uint64_t> pax_size;
  bool extended = false;  // a long-name or pax header was read: a member must follow
  for (;;) {
    std::byte header[kBlock];
    // ClamAV's own tools write no end-of-archive blocks: a stream that ends where the next
    // header would begin ends the archive. A stream cut inside a header is still damage.
    auto started = input_.read(std::span(header, 1));
    if (!started) {
      failure_ = started.error();
      return fail(std::move(started.error()));
    }
    if (*started == 0) {
      if (extended) {
        failure_ = Error("truncated tar archive");
        return fail(*failure_);
      }
      ended_ = true;
      return std::nullopt;
    }
    if (auto read = read_exact(std::span(header).subspan(1)); !read) {
      return fail(std::move(read.error()));
    }
    // Must come before the checksum test: a zero block has no octal digits in its checksum field
    // and would be refused as damaged.
    if (all_zero(header)) {
      ended_ = true;
      return std::nullopt;
    }
    if (!checksum_matches(header)) return fail("damaged tar header");
    const auto size = numeric_field(header, 124, 12);
    if (!size) return fail("damaged tar header");
    const char type = static_cast<char>(header[156]);
    if (type == 'L' || type == 'x') {
      extended = true;
      auto text = read_text(*size);
      if (!text) return fail(std::move(text.error()));
      if (type == 'L') {
        // Cuts the name at its first NUL, as GNU tar stores a terminator within the counted size.
        long_name = std::string(text->c_str());
      } else {
        read_pax_records(*text, long_name, pax_size);
      }
      continue;
    }
    // A pax size record overrides the header's own field, and the padding has to follow the size
    // actually used.
    const uint64_t data_size = pax_size.value_or(*size);
    const uint64_t padding = (kBlock - data_size % kBlock) % kBlock;
    // '0' and NUL both mark a regular file, and '7' a contiguous one, which is read the same way.
    if (type != '0' && type != '\0' && type != '7') {
      // Folders, links, devices and global pax records carry no member to read.
      if (auto skipped = skip(type == '5' || type == '1' || type == '2' ? 0 : data_size + padding);
          !skipped) {
        return fail(std::move(skipped.error()));
      }
      // A long name or size read earlier belonged to the entry just passed over; if kept, it would
      // be applied to the next file.
      long_name.reset();
      pax_size.reset();
      extended = false;
      continue;
    }
    TarMember member;
    if (long_name) {
      member.name = std::move(*long_name);
    } else {
      const std::string_view prefix = field(header, 345, 155);
      const bool ustar = field(header, 257, 5) == "ustar";
      // A prefix "a/b" and a name "c.txt" join to "a/b/c.txt".
      member.name = ustar && !prefix.empty() ? std::string(prefix) + "/" : std::string();
      member.name += field(header, 0, 100);
    }
    member.size = data_size;
    remaining_ = data_size;
    padding_ = padding;
    return member;
  }
}

// Limiting the read to remaining_ keeps the caller out of the padding and the next header.
// Lowering it by what arrived tells next() how much is left to skip.
Result<std::size_t> TarReader::MemberStream::read(std::span<std::byte> into) {
  if (reader_.failure_) return fail(*reader_.failure_);
  if (reader_.remaining_ == 0) return 0;
  const auto n = static_cast<std::size_t>(std::min<uint64_t>(into.size(), reader_.remaining_));
  auto got = reader_.input_.read(into.first(n));
  if (!got) {
    reader_.failure_ = got.error();
    return fail(std::move(got.error()));
  }
  if (*got == 0) {
    reader_.failure_ = Error("truncated tar archive");
    return fail(*reader_.failure_);
  }
  reader_.remaining_ -= *got;
  return *got;
}

}  // namespace brackwen::internal
