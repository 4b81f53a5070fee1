// The vault's byte scrambler, which keeps a quarantined copy from being run or opened by
// mistake. It is no encryption: anyone with the program can undo it.
//
// Byte i is XORed with byte i mod 32 of block i div 32, where block 0 is the SHA-256 digest of a
// fixed text followed by the item id, and block k + 1 the digest of block k. Applying it twice
// with the same id gives back the input; the length never changes. The fixed text must never
// change, or copies made earlier could not be restored.
//
// Thread-safe: it keeps no state.
#pragma once

#include <span>
#include <string_view>

namespace brackwen {

// Scrambles (or unscrambles) `bytes` in place, keyed by the item id `id`. Never fails.
void scramble_vault_bytes(std::string_view id, std::span<char> bytes);

}  // namespace brackwen
