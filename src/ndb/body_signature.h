// BodySignature: one ClamAV body signature, loaded from a line of an .ndb or .ndu file.
//
// A signature names the kind of file it applies to (BodyTarget), where its pattern must begin
// (BodyOffset), the pattern as a bytes regular expression (`regex`, always starting "(?s-u)")
// and, for patterns of bounded length, how far the pattern reaches before and after its
// literal (`window`). The literal itself lives in the owning set's `literals` list at the
// signature's position (see body_signature_set.h).
//
// The two compiled forms of `regex` are built on first use, each exactly once: concurrent
// first users wait for the one that compiles it, later readers take no lock. Apart from that,
// a signature is a plain value. Thread safety: once in a finished set, it is only read, and
// search_regex()/anchored_regex() may be called from any number of threads at once. Copying a
// signature copies its fields; the copy compiles its own forms when it needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "ndb/byte_regex.h"

namespace brackwen {

// The kind of file a signature applies to, with its ClamAV code.
enum class BodyTarget : uint8_t {
  kAny = 0,    // "0": always
  kPe = 1,     // "1": begins with "MZ"
  kElf = 6,    // "6": begins with 7F 45 4C 46
  kMachO = 9,  // "9": begins with a Mach-O or universal-binary magic
  kPdf = 10,   // "10": "%PDF-" wholly within the first 1,024 bytes
};

// The target for a ClamAV code (0, 1, 6, 9, 10); nullopt for any other code.
std::optional<BodyTarget> body_target_from_code(uint64_t code);

// Every target is decided by the first this many bytes alone.
inline constexpr std::size_t kTargetTypeHeadBytes = 1024;

// Whether `bytes` fit `target` (see the values above).
bool matches_target_type(BodyTarget target, std::span<const std::byte> bytes);

// Where a pattern must begin.
enum class BodyOffsetForm : uint8_t {
  kAnywhere = 0,  // at any position
  kAt = 1,        // exactly at byte n
  kRange = 2,     // at some byte from n to n + m inclusive
  kFromEnd = 3,   // exactly n bytes before the end
};

struct BodyOffset {
  BodyOffsetForm form = BodyOffsetForm::kAnywhere;
  uint64_t n = 0;  // 0 where the form has no use for it
  uint64_t m = 0;  // used by kRange only, else 0
  bool operator==(const BodyOffset&) const = default;
};

// At most how many bytes of a match lie before the literal and after it.
struct BodyWindow {
  uint32_t before = 0;
  uint32_t after = 0;
  bool operator==(const BodyWindow&) const = default;
};

// A regular expression compiled on first use, once; empty (nullptr) when compilation fails.
// A copy starts uncompiled; a move takes the compiled form along (REQUIRES: no thread is
// using the source). Thread-safe otherwise.
class LazyByteRegex {
 public:
  LazyByteRegex() = default;
  LazyByteRegex(const LazyByteRegex&) {}
  LazyByteRegex& operator=(const LazyByteRegex&);
  LazyByteRegex(LazyByteRegex&&) noexcept = default;
  LazyByteRegex& operator=(LazyByteRegex&&) noexcept = default;

  // The compiled form of `regex_text`, compiling it on the first call; nullptr when it does
  // not compile. REQUIRES: every call passes the same text and `anchored`.
  const ByteRegex* get(const std::string& regex_text, bool anchored) const;

 private:
  struct State {
    std::once_flag once;
    std::optional<ByteRegex> compiled;
  };
  // Created with the object, never replaced while readers may look.
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

struct BodySignature {
  std::string name;     // exactly as written in the line
  uint16_t source = 0;  // index into the owning set's `sources`
  BodyTarget target = BodyTarget::kAny;
  BodyOffset offset;
  std::string regex;                 // the translated pattern, beginning "(?s-u)"
  std::optional<BodyWindow> window;  // present when the pattern is bounded

  // `regex` compiled as written: matches anywhere in the text given. nullptr when it does not
  // compile (then the signature never matches where this form is needed).
  const ByteRegex* search_regex() const { return search_form.get(regex, false); }

  // "^(?:" regex ")" compiled: matches only at the start of the text given; nullptr when it
  // does not compile.
  const ByteRegex* anchored_regex() const { return anchored_form.get(regex, true); }

  // Derived state behind the two accessors above; starts uncompiled. Left out of
  // initialisers and never used directly.
  LazyByteRegex search_form;
  LazyByteRegex anchored_form;
};

}  // namespace brackwen
