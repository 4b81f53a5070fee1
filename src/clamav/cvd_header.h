// CvdHeader: the 512-byte header of a ClamAV signature container (.cvd or .cld).
//
// A header is colon-separated text padded with NUL or space characters:
// "ClamAV-VDB:<built>:<version>:<signatures>:<functionality level>:<md5>:<signature>:<builder>
// [:<time>]". Only the fields below are kept; the checksum and signature are not verified.
// Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

inline constexpr std::size_t kCvdHeaderBytes = 512;

struct CvdHeader {
  std::string file;  // the container's file name, without its folder
  std::string built;
  uint64_t version = 0;
  uint64_t signatures = 0;
  uint64_t functionality_level = 0;
  std::string builder;
  bool operator==(const CvdHeader&) const = default;
};

// Parses the header bytes of the container named `file_name`. Numbers that do not read as
// unsigned decimals give 0. Fails with "{file_name}: not a ClamAV database header" when there
// are fewer than 8 fields or the first is not "ClamAV-VDB".
Result<CvdHeader> parse_cvd_header(std::string_view file_name, std::string_view header_bytes);

// The JSON object with the keys "file", "built", "version", "signatures",
// "functionality_level", "builder", in this order.
Json cvd_header_to_value(const CvdHeader& header);

// Reads the object back: every key is required ("missing field `{}`"), other keys skipped.
Result<CvdHeader> cvd_header_from_value(const Json& value);

}  // namespace brackwen
