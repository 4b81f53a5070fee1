// Unsigned decimal numbers in text from outside: signature file headers and fields, and the
// output of system tools. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brackwen {

// An unsigned decimal number with an optional leading '+', digits only, fitting in 64 bits;
// none for anything else (empty text, any other character, a value past 2^64 - 1).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace brackwen
