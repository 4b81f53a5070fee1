// A text's bytes as the byte span the scanning interfaces take, for fixtures written as literals.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brackwen::testing {

// The bytes of `text`, borrowed: valid while `text` is.
inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

}  // namespace brackwen::testing
