// Small text helpers shared by the body-signature line parser and the pattern translator.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brackwen::ndb_internal {

// `text` without Unicode white space (the White_Space property) at either end; UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// An unsigned 64-bit decimal: an optional single leading "+", then one or more digits and
// nothing else. nullopt for anything else, or a value that does not fit in 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace brackwen::ndb_internal
