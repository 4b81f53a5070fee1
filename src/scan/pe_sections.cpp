#include <cstdint>
#include <string_view>

#include "scan/pe_sections.h"

namespace brackwen {
namespace {

constexpr size_t kSectionEntryBytes = 40;
constexpr uint32_t kMaxSections = 96;

// Little-endian values at `offset`; the caller has checked that they lie inside `bytes`.
uint32_t read_u16(std::span<const std::byte> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8;
}

uint32_t read_u32(std::span<const std::byte> bytes, size_t offset) {
  return read_u16(bytes, offset) | read_u16(bytes, offset + 2) << 16;
}

bool has_bytes(std::span<const std::byte> bytes, size_t offset, std::string_view expected) {
  if (bytes.size() < offset || bytes.size() - offset < expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (bytes[offset + i] != static_cast<std::byte>(expected[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<PeSection>> pe_sections(std::span<const std::byte> bytes) {
  if (bytes.size() < 64 || !has_bytes(bytes, 0, "MZ")) return std::nullopt;
  const uint64_t header = read_u32(bytes, 60);
  if (bytes.size() < header + 22 || !has_bytes(bytes, header, std::string_view("PE\0\0", 4))) {
    return std::nullopt;
  }
  const uint32_t count = read_u16(bytes, header + 6);
  if (count < 1 || count > kMaxSections) return std::nullopt;
  const uint64_t table = header + 24 + read_u16(bytes, header + 20);

  std::vector<PeSection> sections;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = table + uint64_t{i} * kSectionEntryBytes;
    if (bytes.size() < entry + 24) return std::nullopt;
    const uint64_t raw_size = read_u32(bytes, entry + 16);
    const uint64_t raw_offset = read_u32(bytes, entry + 20);
    if (raw_size == 0 || raw_offset + raw_size > bytes.size()) continue;
    sections.push_back(bytes.subspan(raw_offset, raw_size));
  }
  return sections;
}

}  // namespace brackwen
