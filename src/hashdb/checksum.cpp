/*
 * Hashes bytes in blocks of 32, each block feeding one 64-bit word to each of four lanes; bytes
 * short of a block wait in a buffer for the next call. digest() folds the lanes, the total length
 * and the waiting bytes into a local value, so more bytes may follow it. The piecewise form runs
 * one such checksum per piece, keeps the finished digests and hashes their list, led by the total
 * length.
 */
#include "hashdb/checksum.h"

#include <cstring>

namespace brackwen {
namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;

// `r` must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t round(uint64_t lane, uint64_t input) {
  lane += input * kPrime2;
  lane = rotl(lane, 31);
  return lane * kPrime1;
}

}  // namespace

Checksum64::Checksum64() : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1} {}

void Checksum64::consume_block(const unsigned char* block) {
  for (std::size_t i = 0; i < 4; ++i) lanes_[i] = round(lanes_[i], load64(block + 8 * i));
}

void Checksum64::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  total_ += size;
  if (pending_size_ > 0) {
    // With 20 bytes waiting and 50 given, 12 complete the block, 32 go through the loop below and
    // 6 are left waiting.
    const std::size_t take = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, bytes, take);
    pending_size_ += take;
    bytes += take;
    size -= take;
    if (pending_size_ < pending_.size()) return;
    consume_block(pending_.data());
    pending_size_ = 0;
  }
  // The lanes live in locals through the loop so the compiler keeps them in registers.
  uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; size >= 32; bytes += 32, size -= 32) {
    a = round(a, load64(bytes));
    b = round(b, load64(bytes + 8));
    c = round(c, load64(bytes + 16));
    d = round(d, load64(bytes + 24));
  }
  lanes_ = {a, b, c, d};
  std::memcpy(pending_.data(), bytes, size);
  pending_size_ = size;
}

void Checksum64::update_u64(uint64_t value) {
  unsigned char bytes[8];
  // Shifting fixes the order as least significant byte first, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  update(bytes, 8);
}

uint64_t Checksum64::digest() const {
  uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
  for (const uint64_t lane : lanes_) h = (h ^ round(0, lane)) * kPrime1 + kPrime3;
  h ^= total_;
  for (std::size_t i = 0; i < pending_size_; ++i) {
    h = rotl(h ^ (pending_[i] * kPrime3), 11) * kPrime1;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

void PiecewiseChecksum::update(std::string_view bytes) {
  total_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kPieceBytes - current_bytes_);
    current_.update(bytes.substr(0, take));
    current_bytes_ += take;
    bytes.remove_prefix(take);
    if (current_bytes_ == kPieceBytes) {
      pieces_.push_back(current_.digest());
      // A piece starts from fresh lanes, so its digest depends on its own bytes alone and can be
      // computed apart from the others.
      current_ = Checksum64();
      current_bytes_ = 0;
    }
  }
}

uint64_t PiecewiseChecksum::digest() const {
  std::vector<uint64_t> all = pieces_;
  // A length that is a multiple of the piece size adds nothing here: 8 MiB gives two digests, 10
  // MiB three, and an empty range none.
  if (current_bytes_ > 0) all.push_back(current_.digest());
  return combine(all.data(), all.size(), total_);
}

uint64_t PiecewiseChecksum::combine(const uint64_t* piece_digests, std::size_t count,
                                    uint64_t total_bytes) {
  Checksum64 outer;
  outer.update_u64(total_bytes);
  for (std::size_t i = 0; i < count; ++i) outer.update_u64(piece_digests[i]);
  return outer.digest();
}

}  // namespace brackwen
