// Random access to the bytes of one scanned object: a buffer held in memory, or a file read in
// pieces whose earlier and later bytes are read again on demand.
//
// read() answers a view of exactly the asked bytes, valid until the next read() on the same
// source. A buffer's source never fails. A file's source can (the file shrank, an I/O error): it
// then answers none and remembers it, and whoever owns it throws the findings away and scans the
// file again in one read; engines treat an unread range as "no match".
//
// A source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brackwen {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The number of bytes the object has.
  virtual uint64_t size() const = 0;

  // The bytes [offset, offset + length). REQUIRES: offset + length <= size().
  virtual std::optional<std::span<const std::byte>> read(uint64_t offset, uint64_t length) = 0;

  // All bytes at once when they are held in memory; none for a file read in pieces.
  virtual std::optional<std::span<const std::byte>> whole() const { return std::nullopt; }
};

// The source of a buffer the caller keeps alive.
class SpanByteSource final : public ByteSource {
 public:
  explicit SpanByteSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  std::optional<std::span<const std::byte>> read(uint64_t offset, uint64_t length) override {
    return bytes_.subspan(offset, length);
  }
  std::optional<std::span<const std::byte>> whole() const override { return bytes_; }

 private:
  std::span<const std::byte> bytes_;
};

}  // namespace brackwen
