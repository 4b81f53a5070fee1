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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_source.h"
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

class MatchRun;

// match_body_signatures over bytes that arrive in pieces, in order (a large file read
// sequentially). The literal pass runs over each piece as it comes, with the last
// carried_bytes() of the previous piece in front of it, so that a literal across a boundary is
// found once; every other look at the bytes (windows, whole-buffer signatures, the target type)
// goes through `source`, which must answer for the whole of them. The answer is that of
// match_body_signatures over all the bytes at once.
//
// Used by one thread at a time; `set` and `source` must outlive it.
class BodyMatchStream {
 public:
  BodyMatchStream(const BodySignatureSet& set, ByteSource& source,
                  const std::atomic<bool>* cancel = nullptr);
  ~BodyMatchStream();
  BodyMatchStream(const BodyMatchStream&) = delete;
  BodyMatchStream& operator=(const BodyMatchStream&) = delete;

  // How many bytes of one piece the next one must repeat in front: the longest literal less one.
  std::size_t carried_bytes() const;

  // The literal pass over `piece`, the bytes from `offset` on, whose first `carried` bytes ended
  // the previous piece (0 for the first). Pieces must cover the bytes in order without gaps.
  void feed(std::span<const std::byte> piece, uint64_t offset, std::size_t carried);

  // The answer once every piece is fed; fails as match_body_signatures does.
  Result<std::vector<std::string>> finish();

 private:
  const BodySignatureSet& set_;
  std::unique_ptr<MatchRun> run_;  // none without a matcher or bytes
  std::optional<Error> error_;     // the literal pass failed
};

// Whether `signature` matches `bytes` by its target and offset form, searching the whole
// buffer (kAnywhere) or only at the starts its offset allows. False when the needed compiled
// form does not compile, or when the bytes it needs cannot be read from the source.
bool verify_body_signature(const BodySignature& signature, std::span<const std::byte> bytes);
bool verify_body_signature(const BodySignature& signature, ByteSource& source);

}  // namespace brackwen
