/*
 * Maps a file, then walks byte ranges of it in parallel pieces. checksum_range() is built on
 * visit_pieces(): every piece is digested by itself and the results are combined with the total
 * length. The visitor can run on several threads at once, so it must tolerate concurrent calls.
 */
#include "hashdb/mapped_index.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>

namespace brackwen {

Result<std::shared_ptr<const MappedIndex>> MappedIndex::open(const std::filesystem::path& path) {
  auto opened = open_file(path, OpenPolicy::kFollowLinks);
  if (!opened) return fail(std::move(opened.error()));
  auto file = MappedFile::map(*opened);
  if (!file) return fail(std::move(file.error()));
  return std::make_shared<const MappedIndex>(std::move(*file));
}

uint64_t MappedIndex::checksum_range(uint64_t begin, uint64_t end) const {
  constexpr uint64_t kPiece = PiecewiseChecksum::kPieceBytes;
  // Rounds up, so one byte past a full piece needs a second digest.
  std::vector<uint64_t> digests(static_cast<std::size_t>((end - begin + kPiece - 1) / kPiece));
  visit_pieces(begin, end, kPiece, [&](uint64_t at, uint64_t length) {
    Checksum64 piece;
    piece.update(bytes().data() + at, length);
    // Each piece has its own slot: no lock is needed, and the digests stay in file order whichever
    // piece ends first.
    digests[(at - begin) / kPiece] = piece.digest();
  });
  return PiecewiseChecksum::combine(digests.data(), digests.size(), end - begin);
}

void MappedIndex::visit_pieces(uint64_t begin, uint64_t end, uint64_t piece,
                               const std::function<void(uint64_t, uint64_t)>& visit) const {
  const std::size_t count = static_cast<std::size_t>((end - begin + piece - 1) / piece);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    const uint64_t at = begin + i * piece;
    const uint64_t length = std::min(piece, end - at);
    file_.prefetch(at, length);
    visit(at, length);
    file_.release(at, length);
  });
}

}  // namespace brackwen
