// ByteRegex: one compiled regular expression over bytes (RE2, Latin-1, Unicode off).
//
// Body signatures are translated into texts that begin "(?s-u)" (dot matches every byte,
// Unicode off, so "\xhh" is one byte). The engine is told the same through its options: the
// prefix is taken off and the rest compiled in Latin-1 mode with dot-matches-newline. Matching
// is linear in the text, so no expression can stall a scan. The compiled size is limited to
// kMaxCompiledRegexBytes.
//
// Immutable once compiled: any number of threads may match with one ByteRegex at once.
// Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace brackwen {

// The limit on one compiled expression's size: larger patterns fail to compile.
inline constexpr int64_t kMaxCompiledRegexBytes = 8 * 1024 * 1024;

class ByteRegex {
 public:
  // Compiles `regex_text` (a leading "(?s-u)" is understood as described above). With
  // `anchored`, the expression is compiled as "^(?:" regex ")" and matches only at the start
  // of the text it is given. Fails with the engine's message when the text does not parse or
  // the compiled form exceeds the size limit.
  static Result<ByteRegex> compile(std::string_view regex_text, bool anchored);

  ByteRegex(ByteRegex&&) noexcept;
  ByteRegex& operator=(ByteRegex&&) noexcept;
  ~ByteRegex();

  // Whether the expression matches somewhere in `bytes` (only at its start when anchored).
  bool matches(std::span<const std::byte> bytes) const;

  // The start of the leftmost match in `bytes`, or nullopt when there is none.
  std::optional<std::size_t> leftmost_match_start(std::span<const std::byte> bytes) const;

 private:
  explicit ByteRegex(std::unique_ptr<re2::RE2> compiled);
  std::unique_ptr<re2::RE2> compiled_;
};

}  // namespace brackwen
