#include "base/utf8.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/hex.h"

namespace brackwen {
namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is invalid; on an
// invalid sequence `invalid_length` receives the length of its maximal subpart (at least 1).
std::size_t valid_sequence_length(std::string_view bytes, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(0);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool ok = i < bytes.size() && (i == 1 ? (byte(i) >= low && byte(i) <= high)
                                                : (byte(i) >= 0x80 && byte(i) <= 0xBF));
    if (!ok) {
      invalid_length = i;  // the valid prefix so far is the maximal subpart
      return 0;
    }
  }
  return length;
}

// The UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

// The length of the White_Space character at the start (or end) of `text`, 0 when none is.
std::size_t space_at(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  const char edge = at_end ? text.back() : text.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view space : kWideSpaces) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Whether `text` begins with a backslash escape of the form path_text() writes.
bool begins_escape(std::string_view text) {
  return text.size() >= 4 && text[0] == '\\' && text[1] == 'x' && hex_digit_value(text[2]) &&
         hex_digit_value(text[3]);
}

// `bytes` rewritten one sequence at a time: `valid(out, sequence, rest)` appends for each valid
// sequence, `rest` being the bytes from it on, and `invalid(out, subpart)` for each maximal
// invalid subpart.
template <typename Valid, typename Invalid>
std::string rewrite_utf8(std::string_view bytes, Valid&& valid, Invalid&& invalid) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid_length;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes.substr(i), invalid_length);
    if (n == 0) {
      invalid(out, bytes.substr(i, invalid_length));
      i += invalid_length;
    } else {
      valid(out, bytes.substr(i, n), bytes.substr(i));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::size_t unicode_space_at(std::string_view text) { return space_at(text, false); }

std::string_view trim_unicode_space_end(std::string_view text) {
  while (const std::size_t n = space_at(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = space_at(text, false)) text.remove_prefix(n);
  return trim_unicode_space_end(text);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid_length;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes.substr(i), invalid_length);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  return rewrite_utf8(
      bytes, [](std::string& out, std::string_view sequence, std::string_view) { out += sequence; },
      [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string display(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::string path_text(const std::filesystem::path& path) {
  return rewrite_utf8(
      path.native(),
      [](std::string& out, std::string_view sequence, std::string_view rest) {
        out += begins_escape(rest) ? std::string_view("\\x5c") : sequence;
      },
      [](std::string& out, std::string_view subpart) {
        for (const char byte : subpart) {
          out += "\\x";
          append_hex(out, static_cast<uint8_t>(byte));
        }
      });
}

std::filesystem::path path_from_text(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int value = begins_escape(text.substr(i))
                          ? *hex_digit_value(text[i + 2]) * 16 + *hex_digit_value(text[i + 3])
                          : 0;
    if (value != 0) {
      bytes.push_back(static_cast<char>(value));
      i += 4;
    } else {
      bytes.push_back(text[i++]);
    }
  }
  return std::filesystem::path(std::move(bytes));
}

}  // namespace brackwen
