// UTF-8 checks and conversions for texts and paths that come from outside.
//
// Signature files, file names and child-process output are bytes; the program shows and stores
// them as UTF-8. The strict form tells whether bytes are valid UTF-8; the lossy form replaces
// every invalid sequence by U+FFFD (one replacement per maximal invalid subpart, as the Unicode
// standard recommends), so it never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackwen {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of the UTF-8 text `text` that is at most `max_bytes` long and does not
// end inside a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// `text` without the Unicode White_Space characters (space, tab, line breaks, NEL, no-break
// space, the typographic spaces, ...) at its start and end, or at its end alone.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// The length in bytes of the White_Space character at the start of `text`; 0 when `text` is
// empty or starts with anything else.
std::size_t unicode_space_at(std::string_view text);

// A path's display form: its bytes as lossy UTF-8.
std::string display(const std::filesystem::path& path);

// A path's text form, which names that one path where display() may not: the path itself when
// it is UTF-8, except that each byte that is not part of valid UTF-8 is written "\x" with two
// lower-case hexadecimal digits, and a backslash that would begin such an escape ("\x" and two
// hexadecimal digits) is written "\x5c". Different paths always have different text forms.
std::string path_text(const std::filesystem::path& path);

// The path whose text form is `text`: each "\x" with two hexadecimal digits is the byte they
// give, everything else stands for itself, so that path_from_text(path_text(p)) is p. A text
// that names its path plainly (any UTF-8 name without such an escape) is that path. "\x00"
// stays as written: a NUL byte would end the path at the system call and name another file.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace brackwen
