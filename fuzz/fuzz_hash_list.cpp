// Hash-list lines: the input is read as ClamAV hash lines in both field orders (file hashes
// .hdb/.hsb, section hashes .mdb/.msb, allow lists .fp/.sfp) and as the program's own list of
// digests. Every loaded entry must be found again by its own digest and size, and reading the
// same text twice must load the same counts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hashdb/digest_set.h"
#include "hashdb/hash_list_parser.h"

namespace {

using brackwen::DigestHit;
using brackwen::DigestSet;
using brackwen::load_hash_list;
using brackwen::load_hash_text;

// Each entry is found under its digest with its own size (any-size entries with size 0).
void check_entries_found(const DigestSet& set) {
  std::vector<DigestHit> hits;
  for (const auto& entry : set.md5_entries()) {
    hits.clear();
    set.lookup_md5(entry.digest, entry.size == brackwen::kAnySize ? 0 : entry.size, hits);
    FUZZ_CHECK(!hits.empty());
  }
  for (const auto& entry : set.sha1_entries()) {
    hits.clear();
    set.lookup_sha1(entry.digest, entry.size == brackwen::kAnySize ? 0 : entry.size, hits);
    FUZZ_CHECK(!hits.empty());
  }
  for (const auto& entry : set.sha256_entries()) {
    hits.clear();
    set.lookup_sha256(entry.digest, entry.size == brackwen::kAnySize ? 0 : entry.size, hits);
    FUZZ_CHECK(!hits.empty());
  }
}

uint64_t entry_count(const DigestSet& set) {
  return set.md5_entries().size() + set.sha1_entries().size() + set.sha256_entries().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool size_first : {false, true}) {
    DigestSet set;
    const auto counts = load_hash_text(set, text, "fuzz.hdb", size_first);
    FUZZ_CHECK(entry_count(set) == counts.loaded);
    check_entries_found(set);
    DigestSet again;
    FUZZ_CHECK(load_hash_text(again, text, "fuzz.hdb", size_first) == counts);
  }
  DigestSet list;
  const auto counts = load_hash_list(list, text, "fuzz.txt", "Fuzz.Listed");
  FUZZ_CHECK(entry_count(list) == counts.loaded);
  check_entries_found(list);
  return 0;
}
