// Unicode lower-casing of UTF-8 text, one character at a time (the system's simple case
// mapping). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brackwen {

// `text` (valid UTF-8) with every character mapped to its lower-case form; ASCII fast path.
std::string to_lower_unicode(std::string_view text);

}  // namespace brackwen
