// Matching a finished BodySignatureSet against a file's bytes.
//
// Two stages: one pass of the literal matcher over the whole buffer, then a regular
// expression only for the signatures whose literal occurred — inside a merged window around
// the occurrences for bounded signatures that may begin anywhere, else once per buffer at the
// places their offset form allows. Every stage is linear in the buffer.
//
// Many occurrences of one literal close together (a file that repeats it) are gathered into
// one window per signature, and such a long window is searched only around the occurrences of
// the pattern's rarest fixed part; signatures sharing a literal are fed once per gathered run
// of occurrences. The work per occurrence therefore depends neither on the gap widths of the
// patterns nor on how many signatures share the literal.
//
// Thread-safe: any number of threads may match against one finished set at once; the
// signatures' compiled forms are built on first use (see body_signature.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ndb/body_signature.h"
#include "ndb/body_signature_set.h"

namespace brackwen {

// The names of the signatures that match `bytes`, each signature once, in ascending id order
// (equal names of different signatures appear once each). Empty for an empty buffer or a set
// without a matcher. Fails when the literal pass could not run (its scratch space could not
// be allocated), and when `cancel` (may be null) became true before the answer was known
// (looked at every few thousand occurrences and before each expression search), so that
// "could not decide" never reads as "nothing found".
Result<std::vector<std::string>> match_body_signatures(const BodySignatureSet& set,
                                                       std::span<const std::byte> bytes,
                                                       const std::atomic<bool>* cancel = nullptr);

// Whether `signature` matches `bytes` by its target and offset form, searching the whole
// buffer (kAnywhere) or only at the starts its offset allows. False when the needed compiled
// form does not compile.
bool verify_body_signature(const BodySignature& signature, std::span<const std::byte> bytes);

// The names of the signatures with the given ids, in ascending id order.
std::vector<std::string> collect_matched_ids(const BodySignatureSet& set,
                                             const std::set<std::size_t>& ids);

}  // namespace brackwen
