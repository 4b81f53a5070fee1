// Trimming of Unicode white space, as the signature-list readers do it.
#pragma once

#include <cstddef>
#include <string_view>

namespace brackwen {

// The length in bytes of the white-space character (as below) at the start of `text`; 0 when
// `text` is empty or starts with anything else.
std::size_t white_space_at(std::string_view text);

// `text` (UTF-8) without the characters of the Unicode White_Space property at both ends:
// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
std::string_view trim_white_space(std::string_view text);

// `text` without those characters at its end only.
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace brackwen
