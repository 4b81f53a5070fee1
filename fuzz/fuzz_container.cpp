// Containers: the input is a whole .cvd (header, then gzip of a tar) and, read again, a whole
// .cld (header, then a plain tar), written to a private temporary folder because the reader
// takes a path. A header that reads must write to its JSON value and read back equal; a
// container that loads must finish into a database.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "clamav/cvd_header.h"
#include "clamav/signature_db.h"
#include "fuzz_check.h"

namespace {

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("brackwen-fuzz-container-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

void load_as(const std::filesystem::path& path, std::string_view bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
  }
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

  load_as(scratch_folder() / "fuzz.cvd", bytes);
  load_as(scratch_folder() / "fuzz.cld", bytes);
  return 0;
}
