/*
 * Walks from the DOS header to the PE header to the section table and collects where each
 * section's raw data lies. The walk reads through a ByteSource, a few bytes at a time, and checks
 * each range against the source's size first. The span version runs the same walk and turns its
 * offsets into views.
 */
#include "scan/pe_sections.h"

#include <cstdint>
#include <string_view>

namespace brackwen {
namespace {

constexpr size_t kSectionEntryBytes = 40;
constexpr uint32_t kMaxSections = 96;
constexpr uint64_t kDosHeaderBytes = 64;

// Little-endian values at `offset` of `bytes`, which hold them.
uint32_t read_u16(std::span<const std::byte> bytes, size_t offset) {
  // The bytes are widened to unsigned before shifting, so 34 12 gives 0x1234 and read_u32 can
  // shift its upper half by 16 without touching a sign bit.
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8;
}

uint32_t read_u32(std::span<const std::byte> bytes, size_t offset) {
  return read_u16(bytes, offset) | read_u16(bytes, offset + 2) << 16;
}

bool has_bytes(std::span<const std::byte> bytes, size_t offset, std::string_view expected) {
  // The offset is compared first, so the subtraction cannot wrap below zero.
  if (bytes.size() < offset || bytes.size() - offset < expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (bytes[offset + i] != static_cast<std::byte>(expected[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<PeSectionRange>> pe_section_ranges(ByteSource& source) {
  const uint64_t size = source.size();
  if (size < kDosHeaderBytes) return std::nullopt;
  auto dos = source.read(0, kDosHeaderBytes);
  if (!dos || !has_bytes(*dos, 0, "MZ")) return std::nullopt;
  const uint64_t header = read_u32(*dos, 60);
  if (size < header + 22) return std::nullopt;
  auto pe = source.read(header, 22);
  // The explicit length keeps the two NUL bytes, which a plain C string conversion would drop.
  if (!pe || !has_bytes(*pe, 0, std::string_view("PE\0\0", 4))) return std::nullopt;
  const uint32_t count = read_u16(*pe, 6);
  if (count < 1 || count > kMaxSections) return std::nullopt;
  // The table follows the 4-byte signature, the 20-byte file header and the optional header, whose
  // size is stored at 20. With the header at 128 and an optional header of 240 bytes, the table
  // starts at 392 and entry 2 at 472.
  const uint64_t table = header + 24 + read_u16(*pe, 20);

  std::vector<PeSectionRange> sections;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = table + uint64_t{i} * kSectionEntryBytes;
    if (size < entry + 24) return std::nullopt;
    auto fields = source.read(entry + 16, 8);
    if (!fields) return std::nullopt;
    const uint64_t raw_size = read_u32(*fields, 0);
    const uint64_t raw_offset = read_u32(*fields, 4);
    // Both values come from 32-bit fields, so their 64-bit sum cannot wrap. A section that fails
    // here is dropped alone, while a failed read above rejects the image.
    if (raw_size == 0 || raw_offset + raw_size > size) continue;
    sections.push_back({raw_offset, raw_size});
  }
  return sections;
}

std::optional<std::vector<PeSection>> pe_sections(std::span<const std::byte> bytes) {
  SpanByteSource source(bytes);
  auto ranges = pe_section_ranges(source);
  if (!ranges) return std::nullopt;
  std::vector<PeSection> sections;
  sections.reserve(ranges->size());
  for (const PeSectionRange& range : *ranges)
    sections.push_back(bytes.subspan(range.offset, range.size));
  return sections;
}

}  // namespace brackwen
