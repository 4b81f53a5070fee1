// The rule licence filter: the input is a YARA rule package's text. The counts must add up,
// and the filter must be idempotent: filtering its own output keeps the same rules and text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "update/rule_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filtered = licence_filter(text, {});
  uint64_t kept = 0;
  for (const auto& [licence, count] : filtered.kept_by_license) kept += count;
  FUZZ_CHECK(kept == filtered.kept.size());
  FUZZ_CHECK(filtered.rules_in_package >=
             kept + filtered.dropped_no_license + filtered.dropped_other_license);

  const auto again = licence_filter(filtered.text, {});
  FUZZ_CHECK(again.kept == filtered.kept);
  FUZZ_CHECK(again.text == filtered.text);
  return 0;
}
