// Containers: the input is a whole .cvd (header, then gzip of a tar) and, read again, a whole
// .cld (header, then a plain tar), written to a private temporary folder because the reader
// takes a path. A header that reads must write to its JSON value and read back equal; a
// container that loads must finish into a database.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "clamav/cvd_header.h"
#include "clamav/signature_db.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"

namespace {

void load_as(std::string_view name, const uint8_t* data, std::size_t size) {
  const auto path = write_scratch_file(name, data, size);
  brackwen::SignatureDb db;
  if (brackwen::load_container(db, path, true).has_value()) {
    FUZZ_CHECK(brackwen::finish_database(db).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto header = parse_cvd_header("fuzz.cvd", bytes.substr(0, kCvdHeaderBytes));
  if (header.has_value()) {
    const auto again = cvd_header_from_value(cvd_header_to_value(*header));
    FUZZ_CHECK(again.has_value() && *again == *header);
  }

  load_as("fuzz.cvd", data, size);
  load_as("fuzz.cld", data, size);
  return 0;
}
