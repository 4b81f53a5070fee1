// Unicode lower-casing of UTF-8 text with the full case mapping (ICU's, in the root locale):
// a character may lower-case to several ("İ" to "i" and a combining dot above), and a capital
// sigma at the end of a word becomes the final sigma. No language's own rules apply, whatever
// the user's locale. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brackwen {

// `text` (valid UTF-8) with every character mapped to its lower-case form; ASCII fast path.
std::string to_lower_unicode(std::string_view text);

}  // namespace brackwen
