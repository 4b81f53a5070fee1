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

}  // namespace brackwen
