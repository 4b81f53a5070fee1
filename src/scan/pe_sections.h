// The raw data of the sections of a PE image, found by reading its headers in place.
//
// Pure function over a borrowed buffer; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace brackwen {

// One section's raw bytes, a view into the buffer given to pe_sections.
using PeSection = std::span<const std::byte>;

// The sections of the PE image in `bytes`, in table order, or none when the bytes are not a
// well-formed PE image (too short, no "MZ" or "PE\0\0", 0 or more than 96 sections, a section
// table cut short). Sections with no raw data, or whose data runs past the end, are left out.
std::optional<std::vector<PeSection>> pe_sections(std::span<const std::byte> bytes);

}  // namespace brackwen
