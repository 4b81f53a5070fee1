#include "quarantine/vault_scrambler.h"

#include <algorithm>
#include <string>

#include "quarantine/sha256.h"

namespace brackwen {
namespace {

constexpr std::string_view kKeyText = "Brackwen-vault-";
static_assert(kKeyText.size() == 15);

std::string_view as_text(const Sha256Digest& block) {
  return {reinterpret_cast<const char*>(block.data()), block.size()};
}

}  // namespace

void scramble_vault_bytes(std::string_view id, std::span<char> bytes) {
  Sha256 sha256;
  std::string key(kKeyText);
  key.append(id);
  Sha256Digest block = sha256.digest(key);
  for (std::size_t start = 0; start < bytes.size(); start += block.size()) {
    if (start > 0) block = sha256.digest(as_text(block));
    const std::size_t count = std::min(block.size(), bytes.size() - start);
    for (std::size_t i = 0; i < count; ++i) {
      bytes[start + i] = static_cast<char>(static_cast<unsigned char>(bytes[start + i]) ^ block[i]);
    }
  }
}

}  // namespace brackwen
