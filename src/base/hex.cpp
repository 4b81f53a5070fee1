/*
 * Joins the two digits append_hex gives per byte: 0x0A, 0xFF become "0aff".
 */
#include "base/hex.h"

namespace brackwen {

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) append_hex(text, byte);
  return text;
}

}  // namespace brackwen
