// Checksum64: a fast 64-bit checksum of a byte stream, to tell a damaged index section from a
// good one. It guards against accidental damage (a flipped or lost byte, a cut), not against
// someone who writes the file on purpose: the index folder is the program's own.
//
// Four independent multiply-rotate lanes over 32-byte blocks, then a final avalanche; the
// same bytes always give the same value whatever pieces they arrive in. Thread-compatible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brackwen {

class Checksum64 {
 public:
  Checksum64();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update_u64(uint64_t value);

  // The checksum of everything given so far.
  uint64_t digest() const;

 private:
  void consume_block(const unsigned char* block);

  std::array<uint64_t, 4> lanes_;
  std::array<unsigned char, 32> pending_{};
  std::size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

// The checksum of a long byte range as a Checksum64 of the Checksum64s of its pieces of
// kPieceBytes (the last one shorter), so that a reader can check the pieces in parallel while
// a writer computes it as the bytes go out. Thread-compatible.
class PiecewiseChecksum {
 public:
  static constexpr std::size_t kPieceBytes = 4u << 20;

  void update(std::string_view bytes);

  // The checksum of everything given so far.
  uint64_t digest() const;

  // The digest of a range whose pieces' own digests are `piece_digests`, in order.
  static uint64_t combine(const uint64_t* piece_digests, std::size_t count, uint64_t total_bytes);

 private:
  std::vector<uint64_t> pieces_;  // digests of the full pieces so far
  Checksum64 current_;
  std::size_t current_bytes_ = 0;
  uint64_t total_ = 0;
};

}  // namespace brackwen
