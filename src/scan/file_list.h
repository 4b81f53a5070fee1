// The files a folder scan listed, held from the walk until the scan ends.
//
// A scan lists every file before it scans any, so a large tree means a long list, held whole:
// each file costs the text of its path with a closing zero, a view of that text and the identity
// the walk saw, and nothing per file on the heap. The texts lie in blocks that never move, and
// the files in pieces while they are added, all of them pages of their own that go back to the
// system when dropped; sorting moves the files into one array of the exact size, dropping each
// piece once it is moved, so that the list is never held twice and no growing array ever holds
// its old and new storage at once. Links followed at a root are the few files that note it.
//
// One thread fills and sorts the list; once sorted, it may be read from many threads at once.
// Fails only as the heap does when memory runs out (std::bad_alloc).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/file_status.h"
#include "platform/page_buffer.h"

namespace brackwen {

// What a walk saw of a file it listed. A scan of it opens the path without following a link
// (unless the walk followed it, as it does a root) and reads only that same object.
struct ListedFile {
  FileIdentity identity;
  bool followed_link = false;
};

class FileList {
 public:
  FileList() = default;
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Appends a file with the text of its path, as the walk saw it.
  // REQUIRES: sort() has not been called.
  void add(std::string_view path, const ListedFile& seen);

  // The number of files added.
  std::size_t size() const { return count_; }

  // Orders the files by path as std::filesystem::path orders paths, name by name; a file listed
  // twice stays twice. After it, the files are read by their position in that order.
  // REQUIRES: called once, after the last add().
  void sort();

  // The path of the file at `position`, followed in memory by a zero byte; valid as long as
  // the list. REQUIRES: sort() was called, position < size().
  std::string_view path(std::size_t position) const { return sorted_[position].path; }

  // What the walk saw of the file at `position`. REQUIRES: as for path().
  ListedFile seen(std::size_t position) const;

 private:
  struct File {
    std::string_view path;
    FileIdentity identity;
  };

  // Copies `text` and a zero byte into the last block, or a new one.
  std::string_view keep(std::string_view text);

  std::vector<PageBuffer> blocks_;  // the texts
  char* block_free_ = nullptr;      // the first free byte of the last block
  std::size_t block_left_ = 0;      // bytes free from there
  std::vector<PageBuffer> pieces_;  // the files while they are added
  std::size_t count_ = 0;
  PageBuffer sorted_storage_;  // the files once sorted
  File* sorted_ = nullptr;     // in sorted_storage_
  // The texts of the files whose root link was followed, in address order once sorted.
  std::vector<const char*> followed_links_;
};

}  // namespace brackwen
