// The raw data of the sections of a PE image, found by reading its headers in place.
//
// Pure functions over a borrowed buffer or byte source; safe from any thread (a source from the
// one thread that uses it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_source.h"

namespace brackwen {

// One section's raw bytes, a view into the buffer given to pe_sections.
using PeSection = std::span<const std::byte>;

// Where one section's raw bytes lie in the image.
struct PeSectionRange {
  uint64_t offset;
  uint64_t size;
};

// The sections of the PE image in `bytes`, in table order, or none when the bytes are not a
// well-formed PE image (too short, no "MZ" or "PE\0\0", 0 or more than 96 sections, a section
// table cut short). Sections with no raw data, or whose data runs past the end, are left out.
std::optional<std::vector<PeSection>> pe_sections(std::span<const std::byte> bytes);

// pe_sections for the image that `source` reads, as ranges. A header that cannot be read counts
// as a malformed image.
std::optional<std::vector<PeSectionRange>> pe_section_ranges(ByteSource& source);

}  // namespace brackwen
