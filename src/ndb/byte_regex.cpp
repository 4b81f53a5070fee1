/*
 * Runs patterns over raw bytes with RE2. compile takes off the mode prefix, adds the anchor when
 * asked and wraps the expression only if RE2 accepted it, so the two match calls do not check it
 * again.
 */
#include "ndb/byte_regex.h"

#include <re2/re2.h>

#include <string>

namespace brackwen {
namespace {

// The translated texts state their mode inline in the syntax of byte-oriented engines; RE2
// takes the same mode through its options instead.
constexpr std::string_view kBytesModePrefix = "(?s-u)";

// Latin-1 makes one byte one character, so "\xff" stands for a single byte. Errors are not logged
// because compile returns them.
RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_never_capture(true);
  options.set_max_mem(kMaxCompiledRegexBytes);
  return options;
}

re2::StringPiece as_piece(std::span<const std::byte> bytes) {
  return re2::StringPiece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

ByteRegex::ByteRegex(std::unique_ptr<re2::RE2> compiled) : compiled_(std::move(compiled)) {}
ByteRegex::ByteRegex(ByteRegex&&) noexcept = default;
ByteRegex& ByteRegex::operator=(ByteRegex&&) noexcept = default;
ByteRegex::~ByteRegex() = default;

Result<ByteRegex> ByteRegex::compile(std::string_view regex_text, bool anchored) {
  if (regex_text.starts_with(kBytesModePrefix)) regex_text.remove_prefix(kBytesModePrefix.size());
  // The group makes ^ cover the whole expression: "a|b" would otherwise become "^a|b" and find b
  // anywhere.
  std::string text = anchored ? "^(?:" + std::string(regex_text) + ")" : std::string(regex_text);
  auto compiled = std::make_unique<re2::RE2>(text, byte_options());
  if (!compiled->ok()) return fail("compiling a body pattern: {}", compiled->error());
  return ByteRegex(std::move(compiled));
}

bool ByteRegex::matches(std::span<const std::byte> bytes) const {
  // UNANCHORED serves both modes, since an anchored expression carries its own ^.
  return compiled_->Match(as_piece(bytes), 0, bytes.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::size_t> ByteRegex::leftmost_match_start(std::span<const std::byte> bytes) const {
  re2::StringPiece text = as_piece(bytes);
  re2::StringPiece match;
  // Slot 0 receives the whole match as a view into `text`, so the pointer difference is its byte
  // offset.
  if (!compiled_->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return static_cast<std::size_t>(match.data() - text.data());
}

}  // namespace brackwen
