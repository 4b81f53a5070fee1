/*
 * Forwards each call to the shared UTF-8 helpers, so the returned views point into the caller's
 * text, uncopied.
 */
#include "hashdb/text_trim.h"

#include "base/utf8.h"

namespace brackwen {

std::size_t white_space_at(std::string_view text) { return unicode_space_at(text); }

std::string_view trim_white_space(std::string_view text) { return trim_unicode_space(text); }

std::string_view trim_trailing_white_space(std::string_view text) {
  return trim_unicode_space_end(text);
}

}  // namespace brackwen
