#include "clamav/cvd_header.h"

#include <vector>

#include "base/decimal.h"
#include "base/record_reader.h"
#include "base/utf8.h"

namespace brackwen {

Result<CvdHeader> parse_cvd_header(std::string_view file_name, std::string_view header_bytes) {
  std::string text = to_utf8_lossy(header_bytes);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    const std::size_t colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.size() < 8 || fields[0] != "ClamAV-VDB") {
    return fail("{}: not a ClamAV database header", file_name);
  }
  CvdHeader header;
  header.file = std::string(file_name);
  header.built = std::string(fields[1]);
  header.version = parse_decimal_u64(fields[2]).value_or(0);
  header.signatures = parse_decimal_u64(fields[3]).value_or(0);
  header.functionality_level = parse_decimal_u64(fields[4]).value_or(0);
  header.builder = std::string(fields[7]);
  return header;
}

Json cvd_header_to_value(const CvdHeader& header) {
  Json value = Json::object();
  value["file"] = header.file;
  value["built"] = header.built;
  value["version"] = header.version;
  value["signatures"] = header.signatures;
  value["functionality_level"] = header.functionality_level;
  value["builder"] = header.builder;
  return value;
}

Result<CvdHeader> cvd_header_from_value(const Json& value) {
  auto record = RecordReader::open(
      value, {"file", "built", "version", "signatures", "functionality_level", "builder"});
  if (!record) return fail(std::move(record.error()));
  CvdHeader header;
  auto file = record->text("file");
  if (!file) return fail(std::move(file.error()));
  auto built = record->text("built");
  if (!built) return fail(std::move(built.error()));
  auto version = record->u64("version");
  if (!version) return fail(std::move(version.error()));
  auto signatures = record->u64("signatures");
  if (!signatures) return fail(std::move(signatures.error()));
  auto level = record->u64("functionality_level");
  if (!level) return fail(std::move(level.error()));
  auto builder = record->text("builder");
  if (!builder) return fail(std::move(builder.error()));
  return CvdHeader{*file, *built, *version, *signatures, *level, *builder};
}

}  // namespace brackwen
