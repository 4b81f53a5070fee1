#include "hashdb/text_trim.h"

#include <cstdint>

namespace brackwen {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool is_white_code_point(uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at the start of `text`, or 0 when there is none.
std::size_t leading_space(std::string_view text) {
  const auto c0 = static_cast<unsigned char>(text[0]);
  if (c0 < 0x80) return is_ascii_space(c0) ? 1 : 0;
  if (c0 == 0xC2 && text.size() >= 2) {
    const auto c1 = static_cast<unsigned char>(text[1]);
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  }
  if ((c0 == 0xE1 || c0 == 0xE2 || c0 == 0xE3) && text.size() >= 3) {
    const uint32_t c = ((c0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[1]) & 0x3Fu) << 6) |
                       (static_cast<unsigned char>(text[2]) & 0x3Fu);
    return is_white_code_point(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of `text`, or 0 when there is none.
std::size_t trailing_space(std::string_view text) {
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
  if (text.size() >= 2 && static_cast<unsigned char>(text[text.size() - 2]) == 0xC2) {
    return (last == 0x85 || last == 0xA0) ? 2 : 0;
  }
  if (text.size() >= 3) {
    const std::string_view tail = text.substr(text.size() - 3);
    const auto c0 = static_cast<unsigned char>(tail[0]);
    if (c0 == 0xE1 || c0 == 0xE2 || c0 == 0xE3) return leading_space(tail);
  }
  return 0;
}

}  // namespace

std::size_t white_space_at(std::string_view text) { return text.empty() ? 0 : leading_space(text); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = leading_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return trim_trailing_white_space(text);
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = trailing_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace brackwen
