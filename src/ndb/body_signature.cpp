/*
 * Decides from a file's leading bytes whether a signature's target applies, and compiles signature
 * expressions on demand. Matching asks for the target first, then fetches the search or anchored
 * form through the lazy holder. That holder keeps its once flag and result together on the heap,
 * so concurrent callers share one compilation.
 */
#include "ndb/body_signature.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace brackwen {
namespace {

bool begins_with(std::span<const std::byte> bytes, std::string_view prefix) {
  // The size test comes first so that memcmp never reads past a short buffer.
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_macho(std::span<const std::byte> bytes) {
  static constexpr std::array<std::string_view, 6> kMagics = {
      "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE", "\xFE\xED\xFA\xCE",
      "\xFE\xED\xFA\xCF", "\xCA\xFE\xBA\xBE", "\xBE\xBA\xFE\xCA"};
  return std::ranges::any_of(kMagics,
                             [&](std::string_view magic) { return begins_with(bytes, magic); });
}

// "%PDF-" wholly inside the first 1,024 bytes.
bool has_pdf_header(std::span<const std::byte> bytes) {
  constexpr std::string_view kHeader = "%PDF-";
  // A longer buffer must give the same answer as its head: a header at offset 1,019 still fits,
  // one at 1,020 does not.
  std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                        std::min(bytes.size(), kTargetTypeHeadBytes));
  return head.find(kHeader) != std::string_view::npos;
}

}  // namespace

std::optional<BodyTarget> body_target_from_code(uint64_t code) {
  switch (code) {
    case 0:
      return BodyTarget::kAny;
    case 1:
      return BodyTarget::kPe;
    case 6:
      return BodyTarget::kElf;
    case 9:
      return BodyTarget::kMachO;
    case 10:
      return BodyTarget::kPdf;
    default:
      return std::nullopt;
  }
}

bool matches_target_type(BodyTarget target, std::span<const std::byte> bytes) {
  switch (target) {
    case BodyTarget::kAny:
      return true;
    case BodyTarget::kPe:
      return begins_with(bytes, "MZ");
    case BodyTarget::kElf:
      return begins_with(bytes,
                         "\x7F"
                         "ELF");
    case BodyTarget::kMachO:
      return is_macho(bytes);
    case BodyTarget::kPdf:
      return has_pdf_header(bytes);
  }
  return false;
}

// The argument is ignored: a once flag cannot be rearmed, so the target gets fresh state.
LazyByteRegex& LazyByteRegex::operator=(const LazyByteRegex&) {
  state_ = std::make_unique<State>();
  return *this;
}

const ByteRegex* LazyByteRegex::get(const std::string& regex_text, bool anchored) const {
  std::call_once(state_->once, [&] {
    auto compiled = ByteRegex::compile(regex_text, anchored);
    // A failed compile still uses up the flag, so later calls return nullptr without retrying.
    if (compiled) state_->compiled.emplace(std::move(*compiled));
  });
  return state_->compiled ? &*state_->compiled : nullptr;
}

}  // namespace brackwen
