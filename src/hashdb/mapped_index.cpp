#include "hashdb/mapped_index.h"

#include <algorithm>
#include <vector>

#include <tbb/parallel_for.h>

namespace brackwen {

Result<std::shared_ptr<const MappedIndex>> MappedIndex::open(const std::filesystem::path& path) {
  auto file = MappedFile::open(path);
  if (!file) return fail(std::move(file.error()));
  return std::make_shared<const MappedIndex>(std::move(*file));
}

uint64_t MappedIndex::checksum_range(uint64_t begin, uint64_t end) const {
  constexpr uint64_t kPiece = PiecewiseChecksum::kPieceBytes;
  const std::size_t count = static_cast<std::size_t>((end - begin + kPiece - 1) / kPiece);
  std::vector<uint64_t> digests(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    const uint64_t at = begin + i * kPiece;
    const uint64_t length = std::min(kPiece, end - at);
    file_.prefetch(at, length);
    Checksum64 piece;
    piece.update(bytes().data() + at, length);
    digests[i] = piece.digest();
    file_.release(at, length);
  });
  return PiecewiseChecksum::combine(digests.data(), digests.size(), end - begin);
}

}  // namespace brackwen
