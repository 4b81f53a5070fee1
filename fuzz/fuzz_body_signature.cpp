// Body-signature lines: the input is .ndb text. There is no writer of signature lines, so the
// target checks that reading is deterministic (a second reading gives the same signatures and
// literals), the set's invariants, and that the finished set matches the input's own bytes
// without fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "ndb/body_match.h"
#include "ndb/body_signature_set.h"
#include "ndb/ndb_parser.h"

namespace {

bool same_signature(const brackwen::BodySignature& a, const brackwen::BodySignature& b) {
  return a.name == b.name && a.source == b.source && a.target == b.target && a.offset == b.offset &&
         a.regex == b.regex && a.window == b.window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const NameSet left_out{"Fuzz.Left.Out"};

  BodySignatureSet first;
  BodySignatureSet second;
  const uint64_t added = parse_ndb_text(first, text, left_out, "fuzz.ndb");
  FUZZ_CHECK(parse_ndb_text(second, text, left_out, "fuzz.ndb") == added);
  FUZZ_CHECK(first.signatures.size() == added);
  FUZZ_CHECK(first.literals.size() == first.signatures.size());
  FUZZ_CHECK(first.literals == second.literals);
  FUZZ_CHECK(first.skips == second.skips);
  for (std::size_t i = 0; i < first.signatures.size(); ++i) {
    const BodySignature& signature = first.signatures[i];
    FUZZ_CHECK(same_signature(signature, second.signatures[i]));
    FUZZ_CHECK(signature.regex.starts_with("(?s-u)"));
    FUZZ_CHECK(first.literals[i].size() >= 4 && first.literals[i].size() <= 16);
    FUZZ_CHECK(signature.name != "Fuzz.Left.Out");
  }

  if (!compile_body_signatures(first).has_value()) return 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto matched = match_body_signatures(first, bytes);
  FUZZ_CHECK(matched.has_value());
  // Every signature the matcher reports must also verify on its own.
  for (const BodySignature& signature : first.signatures) {
    const bool listed =
        std::find(matched->begin(), matched->end(), signature.name) != matched->end();
    if (!listed) FUZZ_CHECK(!verify_body_signature(signature, bytes));
  }
  return 0;
}
