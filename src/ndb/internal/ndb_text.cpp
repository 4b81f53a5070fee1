/*
 * Trims white space by decoding one UTF-8 sequence at a time from either end of the text. The
 * length helpers find where the outermost sequence stops, decode_one turns it into a code point,
 * and trimming ends at the first one that is not white space. The result is a view into the
 * caller's text.
 */
#include "ndb/internal/ndb_text.h"

#include <optional>

namespace brackwen::ndb_internal {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point encoded by the whole of `bytes` (one UTF-8 sequence), or nullopt.
std::optional<char32_t> decode_one(std::string_view bytes) {
  // REQUIRES non-empty `bytes`. Example: E3 80 80 has a three-byte lead, whose payload is 3; two
  // shifts by 6 give U+3000.
  const auto lead = static_cast<unsigned char>(bytes.front());
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // Length 0 means a continuation byte or an invalid lead; a mismatch means a cut or overlong
  // group of bytes.
  if (length == 0 || length != bytes.size()) return std::nullopt;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  return value;
}

std::size_t leading_sequence_length(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && length < 4 &&
         is_continuation(static_cast<unsigned char>(text[length])))
    ++length;
  return length;
}

std::size_t trailing_sequence_length(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && length < 4 &&
         is_continuation(static_cast<unsigned char>(text[text.size() - length])))
    ++length;
  return length;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = leading_sequence_length(text);
    auto c = decode_one(text.substr(0, length));
    // Malformed UTF-8 counts as content and stays in the text.
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t length = trailing_sequence_length(text);
    auto c = decode_one(text.substr(text.size() - length));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace brackwen::ndb_internal
