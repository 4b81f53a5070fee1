// The vault's byte scrambler, which keeps a quarantined copy from being run or opened by
// mistake. It is no encryption: anyone with the program can undo it.
//
// Byte i is XORed with byte i mod 32 of block i div 32, where block 0 is the SHA-256 digest of a
// fixed text followed by the item id, and block k + 1 the digest of block k. Applying it twice
// with the same id gives back the input; the length never changes. The fixed text must never
// change, or copies made earlier could not be restored.
//
// scramble_vault_bytes is thread-safe: it keeps no state.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/digest.h"

namespace brackwen {

// Scrambles (or unscrambles) `bytes` in place, keyed by the item id `id`. Never fails.
void scramble_vault_bytes(std::string_view id, std::span<char> bytes);

// The same scrambling for a file that passes through in pieces: each apply() scrambles the next
// bytes of the stream, so applying it to the pieces in order gives what scramble_vault_bytes()
// gives for the whole. Thread-compatible.
class VaultScrambler {
 public:
  explicit VaultScrambler(std::string_view id);

  // Scrambles (or unscrambles) `bytes` in place as the stream's next bytes.
  void apply(std::span<char> bytes);

 private:
  Sha256 sha256_;
  Sha256Digest block_;
  std::size_t used_ = 0;  // bytes of block_ already applied
};

}  // namespace brackwen
