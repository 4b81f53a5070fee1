#include "quarantine/vault_scrambler.h"

#include <algorithm>
#include <string>

#include "base/digest.h"

namespace brackwen {
namespace {

constexpr std::string_view kKeyText = "Brackwen-vault-";
static_assert(kKeyText.size() == 15);

std::string_view as_text(const Sha256Digest& block) {
  return {reinterpret_cast<const char*>(block.data()), block.size()};
}

}  // namespace

VaultScrambler::VaultScrambler(std::string_view id) {
  std::string key(kKeyText);
  key.append(id);
  block_ = sha256_.digest(key);
}

void VaultScrambler::apply(std::span<char> bytes) {
  while (!bytes.empty()) {
    // The next block is made only when a byte needs it, so that a piece ending on a block's
    // boundary leaves the chain where the whole buffer's scrambling would have it.
    if (used_ == block_.size()) {
      block_ = sha256_.digest(as_text(block_));
      used_ = 0;
    }
    const std::size_t count = std::min(block_.size() - used_, bytes.size());
    for (std::size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ block_[used_ + i]);
    }
    used_ += count;
    bytes = bytes.subspan(count);
  }
}

void scramble_vault_bytes(std::string_view id, std::span<char> bytes) {
  VaultScrambler(id).apply(bytes);
}

}  // namespace brackwen
