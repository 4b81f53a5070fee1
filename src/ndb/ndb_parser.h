// Reading ClamAV body-signature text (.ndb, .ndu) into a BodySignatureSet.
//
// Each line "name:target:offset:hexpattern[:...]" becomes one BodySignature and its literal;
// a line that cannot be loaded is counted in the set's `skips` under the first reason that
// applies, and parsing goes on. Nothing here fails as a whole. Thread-compatible: one thread
// parses into a set at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/name_set.h"
#include "ndb/body_signature_set.h"

namespace brackwen {

// A line longer than this (after trimming) is refused before its pattern is translated, and
// counted as "pattern too large to compile": translating costs several times a pattern's length,
// and a pattern this long could never be compiled anyway. The longest line of the official
// databases is a few kilobytes; this bound leaves two orders of magnitude above that.
inline constexpr std::size_t kMaxBodySignatureLineBytes = 1024 * 1024;

// Registers `source` in the set's sources (making it `current_source`) and parses every line
// of `text` (UTF-8; lines end at "\n", one trailing "\r" dropped). Signatures whose name is in
// `left_out` are counted under kOnIgnoreList instead. Returns how many signatures were added.
uint64_t parse_ndb_text(BodySignatureSet& set, std::string_view text, const NameSet& left_out,
                        std::string_view source);

// Parses one line into the set under `current_source`. Returns whether a signature was
// added; a line that is empty or a comment after trimming adds nothing and counts nowhere; one
// longer than kMaxBodySignatureLineBytes is counted as kPatternTooLarge unread.
bool parse_ndb_line(BodySignatureSet& set, std::string_view line, const NameSet& left_out);

}  // namespace brackwen
