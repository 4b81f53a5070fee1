// Hexadecimal text of bytes: digests, byte escapes and the exact form of a path all write two
// lower-case digits per byte, high half first; readers accept either case. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brackwen {

// Appends the two lower-case hexadecimal digits of `byte` to `out`.
inline void append_hex(std::string& out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// The lower-case hexadecimal digits of `bytes`, two per byte.
std::string to_hex(std::span<const uint8_t> bytes);

// The value (0 to 15) of the hexadecimal digit `c`, in either case; none for any other character.
constexpr std::optional<uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace brackwen
