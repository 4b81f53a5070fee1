#include "hashdb/text_trim.h"

#include "base/utf8.h"

namespace brackwen {

std::string_view trim_white_space(std::string_view text) { return trim_unicode_space(text); }

}  // namespace brackwen
