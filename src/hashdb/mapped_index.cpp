#include "hashdb/mapped_index.h"

#include <algorithm>

namespace brackwen {

Result<std::shared_ptr<const MappedIndex>> MappedIndex::open(const std::filesystem::path& path) {
  auto file = MappedFile::open(path);
  if (!file) return fail(std::move(file.error()));
  return std::make_shared<const MappedIndex>(std::move(*file));
}

Checksum64 MappedIndex::checksum_range(uint64_t begin, uint64_t end) const {
  constexpr uint64_t kPiece = 8u << 20;
  Checksum64 checksum;
  for (uint64_t at = begin; at < end; at += kPiece) {
    const uint64_t length = std::min(kPiece, end - at);
    checksum.update(bytes().data() + at, length);
    file_.release(at, length);
  }
  return checksum;
}

}  // namespace brackwen
