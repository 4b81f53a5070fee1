/*
 * Gathers the paths of a scan in large page blocks and puts them in order. add copies each path's
 * text into a block and appends a fixed-size entry to a piece; sort then joins the pieces into one
 * array and orders it. seen reads that array, so sort must have run first. The texts stay where
 * they were written, since entries and followed_links_ point into them.
 */
#include "scan/file_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "platform/paths.h"

namespace brackwen {
namespace {

// Large enough that blocks are few and their unused ends small beside them; a longer path gets
// a block of its own. Pieces of files are as large.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

PageBuffer pages_of(std::size_t bytes) {
  auto pages = PageBuffer::allocate(bytes);
  if (!pages) throw std::bad_alloc();
  return std::move(*pages);
}

}  // namespace

std::string_view FileList::keep(std::string_view text) {
  const std::size_t needed = text.size() + 1;
  // What is left of the old block goes unused. A path too long for a normal block gets one of
  // exactly its size, so the next path opens another.
  if (needed > block_left_) {
    const std::size_t bytes = std::max(kBlockBytes, needed);
    blocks_.push_back(pages_of(bytes));
    block_free_ = reinterpret_cast<char*>(blocks_.back().bytes().data());
    block_left_ = bytes;
  }
  char* at = block_free_;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  block_free_ += needed;
  block_left_ -= needed;
  return {at, text.size()};
}

void FileList::add(std::string_view path, const ListedFile& seen) {
  // Whole entries only: were a File 48 bytes, 21845 would fit and the last 16 bytes stay empty.
  constexpr std::size_t kPerPiece = kBlockBytes / sizeof(File);
  const std::string_view kept = keep(path);
  if (count_ % kPerPiece == 0) pieces_.push_back(pages_of(kBlockBytes));
  const File file{kept, seen.identity};
  std::memcpy(pieces_.back().bytes().data() + (count_ % kPerPiece) * sizeof(File), &file,
              sizeof file);
  ++count_;
  // Keeps the text's address, which still identifies the file after its entry has moved in sort.
  if (seen.followed_link) followed_links_.push_back(kept.data());
}

void FileList::sort() {
  sorted_storage_ = pages_of(count_ * sizeof(File));
  sorted_ = reinterpret_cast<File*>(sorted_storage_.bytes().data());
  std::size_t moved = 0;
  for (PageBuffer& piece : pieces_) {
    // The last piece may be partly filled, so the count still to move limits the copy.
    const std::size_t files = std::min(count_ - moved, piece.bytes().size() / sizeof(File));
    std::memcpy(sorted_ + moved, piece.bytes().data(), files * sizeof(File));
    moved += files;
    piece = PageBuffer();
  }
  pieces_.clear();
  pieces_.shrink_to_fit();
  std::ranges::sort(followed_links_);  // looked up for every file scanned
  std::ranges::sort(std::span(sorted_, count_), [](const File& a, const File& b) {
    return compare_path_texts(a.path, b.path) < 0;
  });
}

ListedFile FileList::seen(std::size_t position) const {
  const File& file = sorted_[position];
  // Searches by address, not by text, in the order sort gave followed_links_.
  return {.identity = file.identity,
          .followed_link = std::ranges::binary_search(followed_links_, file.path.data())};
}

}  // namespace brackwen
