/*
 * Splits a container's header text at its colons and keeps six values. One field table then
 * converts them to and from JSON. Coverage uses that conversion for its list of containers, while
 * fingerprinting calls only the parser, for the version.
 */
#include "clamav/cvd_header.h"

#include <vector>

#include "base/decimal.h"
#include "base/record_fields.h"
#include "base/utf8.h"

namespace brackwen {

Result<CvdHeader> parse_cvd_header(std::string_view file_name, std::string_view header_bytes) {
  std::string text = to_utf8_lossy(header_bytes);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // The last field has no colon after it, and substr(0, npos) takes the whole rest, so "a:b:"
    // gives "a", "b" and "". The views point into `text`, which must stay unchanged while they are
    // used.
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

namespace {

constexpr auto kCvdHeaderFields = record_fields(
    required("file", &CvdHeader::file), required("built", &CvdHeader::built),
    required("version", &CvdHeader::version), required("signatures", &CvdHeader::signatures),
    required("functionality_level", &CvdHeader::functionality_level),
    required("builder", &CvdHeader::builder));

}  // namespace

Json cvd_header_to_value(const CvdHeader& header) { return kCvdHeaderFields.write(header); }

Result<CvdHeader> cvd_header_from_value(const Json& value) { return kCvdHeaderFields.read(value); }

}  // namespace brackwen
