// A folder tree deeper than any whole path the system takes: `levels` nested folders "d" below
// a base folder, with files at the bottom. Made and removed one folder at a time, each reached
// from the one above it by its descriptor, so the length of the whole path never matters.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::testing {

class DeepTree {
 public:
  // Makes base/d/d/.../d (`levels` folders); fails the test when it cannot.
  DeepTree(std::filesystem::path base, std::size_t levels);
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  // Removes the files still there and the folders again.
  ~DeepTree();

  // Writes the file `name` with `contents` at the bottom; its whole path (longer than PATH_MAX
  // for a deep tree), or an empty path (and a failed test) when it cannot.
  std::filesystem::path add_file(const std::string& name, std::string_view contents);

 private:
  void make();
  // The bottom folder (O_PATH), or -1 with errno set.
  int open_bottom() const;

  std::filesystem::path base_;
  std::size_t levels_;
  std::vector<std::string> files_;
};

}  // namespace brackwen::testing
